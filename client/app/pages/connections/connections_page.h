// The connections screen's state: follows the core's connection snapshots (reopening the stream
// when it fails), keeps the table, the totals in the title, the filter and the pause, opens a
// connection's details and closes one connection, all of them, or the ones the filter shows.
#pragma once

#include "app/pages/connections/connections_table.h"
#include "app/pages/page_state.h"
#include "app/source/live_stream.h"

#include <QVariantList>

#include <memory>
#include <optional>

class Request;

class ConnectionsPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(KeyedListModelBase* model READ model CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(bool stale READ stale NOTIFY titleChanged)
    Q_PROPERTY(int connectionCount READ connectionCount NOTIFY titleChanged)
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool showCloseAllButton READ showCloseAllButton NOTIFY showCloseAllButtonChanged)
    Q_PROPERTY(QString closeAllTip READ closeAllTip NOTIFY filterChanged)
    Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY detailChanged)
    Q_PROPERTY(bool detailAlive READ detailAlive NOTIFY detailAliveChanged)

public:
    explicit ConnectionsPageState(QObject* parent = nullptr);
    ~ConnectionsPageState() override;

    KeyedListModelBase* model() { return _table.model(); }
    const ConnectionsTable& table() const { return _table; }
    // "连接(总量: 上传 … / 下载 …)", and a note while the data is stale.
    QString title() const;
    // The stream failed or ended and is being reopened: the table shows old data.
    bool stale() const;
    int connectionCount() const { return static_cast<int>(_table.rows().size()); }

    QString filter() const { return _table.filter(); }
    void setFilter(const QString& text);
    bool paused() const { return _table.isPaused(); }
    void setPaused(bool paused);

    bool showCloseAllButton() const { return _showCloseAllButton; }
    QString closeAllTip() const;

    // The dialog's rows ({label, value}) for the connection `detail` was opened for, as it was
    // then; the status is detailAlive, worked out against every new snapshot.
    QVariantList detailRows() const;
    bool detailAlive() const;

    // Opens the details of the table row `row` (the dialog is drawn by the screen).
    Q_INVOKABLE void detail(int row);
    // "断开连接" in the dialog: closes its connection without waiting.
    Q_INVOKABLE void closeDetailConnection();
    // "断开所有连接": every connection, or only the shown ones while a filter is set.
    Q_INVOKABLE void closeAll();
    // The table's vertical position changed: scrolling towards the end hides the close-all
    // button, scrolling back shows it.
    Q_INVOKABLE void scrolled(qreal contentY);

    // A snapshot as the stream delivers it (the screen's tests feed their own).
    void onSnapshot(std::optional<Snapshot> snapshot);

signals:
    void titleChanged();
    void filterChanged();
    void pausedChanged();
    void showCloseAllButtonChanged();
    void detailChanged();
    void detailAliveChanged();

protected:
    void attached() override;

private:
    ConnectionsTable _table;
    Request* _request = nullptr;
    std::unique_ptr<LiveStream<Snapshot>> _stream;
    std::optional<Connection> _detail;
    bool _detailAlive = false;
    bool _showCloseAllButton = true;
    std::optional<qreal> _lastY;
};
