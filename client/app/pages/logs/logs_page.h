// The log screen's state: the buffered log lines as a list model that follows the buffer line by
// line (appended, oldest dropped, cleared), a search that narrows it, the log level and its
// sheet, clearing, and whether the view follows new lines or the user has scrolled away.
#pragma once

#include "app/bean/log_bean.h"
#include "app/component/keyed_list_model.h"
#include "app/pages/page_state.h"

#include <QStringList>

class CoreConfig;
class LogsSubscription;

// One line on screen; `seq` counts the lines the buffer has taken since the screen opened.
struct LogRow {
    quint64 seq = 0;
    LogData line;
};

using LogsModel = KeyedListModel<LogRow, quint64>;

class LogsPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(KeyedListModelBase* model READ model CONSTANT)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)
    Q_PROPERTY(QStringList levels READ levels CONSTANT)
    Q_PROPERTY(bool showClearButton READ showClearButton NOTIFY showClearButtonChanged)
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)

public:
    explicit LogsPageState(QObject* parent = nullptr);
    ~LogsPageState() override;

    KeyedListModelBase* model() { return _model; }
    const LogsModel& rows() const { return *_model; }

    QString search() const { return _search; }
    void setSearch(const QString& text);
    // The wire value of the core settings' log level; "info" when none is set.
    QString level() const;
    // The five levels in the sheet's order (wire values).
    QStringList levels() const;
    bool showClearButton() const { return _showClearButton; }
    bool following() const { return _following; }

    // "[yyyy/MM/dd HH:mm:ss] [LEVEL] payload".
    static QString lineText(const LogData& line);
    static QString timeText(const LogData& line);

    // A row of the sheet: sets the core settings' log level (the log stream follows it).
    Q_INVOKABLE void setLevel(const QString& level);
    // "清理": empties the log buffer.
    Q_INVOKABLE void clear();
    // The user moved the list to `contentY`; `atEnd` whether the newest line is in view.
    // Towards the newer lines hides the clear button, towards the older ones shows it; the view
    // follows new lines only while it is at the end.
    Q_INVOKABLE void userScrolled(qreal contentY, bool atEnd);
    // "回到底部": follow new lines again.
    Q_INVOKABLE void resumeFollowing();

signals:
    void searchChanged();
    void levelChanged();
    void showClearButtonChanged();
    void followingChanged();
    // The buffer changed (after the model): the view scrolls to the end when following.
    void linesChanged();

protected:
    void attached() override;

private:
    bool matches(const LogData& line) const;
    void onAppended();
    void onOldestRemoved();
    void onCleared();
    void setFollowing(bool following);

    LogsModel* _model;
    CoreConfig* _coreConfig = nullptr;
    LogsSubscription* _logs = nullptr;
    int _listener = 0;
    quint64 _firstSeq = 0;  // the seq of the buffer's oldest line
    quint64 _nextSeq = 0;
    QString _search;
    bool _showClearButton = true;
    bool _following = true;
    std::optional<qreal> _lastY;
};
