/*
 * Feeds a live stream of connection snapshots into the connections table and turns the changes
 * into property signals for QML. attached() opens the stream, whose snapshots come in through
 * onSnapshot(), and the getters read the table directly, so the table has to be updated before a
 * signal goes out. The opened detail is a copy of one connection and outlives its row. Close
 * requests run detached and change nothing here themselves.
 */
#include "app/pages/connections/connections_page.h"

#include "app/source/request.h"
#include "app/source/request_task.h"
#include "app/utils/utils.h"

#include <QVariantMap>

ConnectionsPageState::ConnectionsPageState(QObject* parent) : PageState(parent), _table(this) {}

ConnectionsPageState::~ConnectionsPageState() = default;

void ConnectionsPageState::attached() {
    _request = get<Request>();
    // Without a Request no stream is opened, and the close methods return early.
    if (_request == nullptr) {
        return;
    }
    Request* request = _request;
    _stream =
        std::make_unique<LiveStream<Snapshot>>(this, [request] { return request->connections(); });
    // Set before start() so that no change is missed. Both the title and stale() depend on isUp(),
    // and titleChanged notifies for both.
    _stream->setOnUpChanged([this](bool) { emit titleChanged(); });
    _stream->start([this](std::optional<Snapshot> snapshot) { onSnapshot(std::move(snapshot)); });
}

void ConnectionsPageState::onSnapshot(std::optional<Snapshot> snapshot) {
    _table.update(std::move(snapshot));
    emit titleChanged();
    if (_detail) {
        const bool alive = _table.holds(_detail->id);
        if (alive != _detailAlive) {
            _detailAlive = alive;
            emit detailAliveChanged();
        }
    }
}

QString ConnectionsPageState::title() const {
    QString text = tr("连接(总量: 上传 ") + dataformat(_table.uploadTotal()) + tr(" / 下载 ") +
                   dataformat(_table.downloadTotal()) + u')';
    if (stale()) {
        text += tr("  数据已过期，正在重新连接…");
    }
    return text;
}

bool ConnectionsPageState::stale() const {
    // The attempt() check keeps a first opening, which has no old data to show, from counting as
    // stale.
    return _stream && !_stream->isUp() && _stream->attempt() > 0;
}

void ConnectionsPageState::setFilter(const QString& text) {
    const QString before = _table.filter();
    _table.setFilter(text);
    // The table trims the text, so typing a space after "abc" leaves the stored filter as it was
    // and emits nothing.
    if (_table.filter() != before) {
        emit filterChanged();
    }
}

void ConnectionsPageState::setPaused(bool paused) {
    if (paused == _table.isPaused()) {
        return;
    }
    _table.setPaused(paused);
    emit pausedChanged();
}

QString ConnectionsPageState::closeAllTip() const {
    return _table.isFiltered() ? tr("断开所有连接（仅筛选出的连接）") : tr("断开所有连接");
}

QVariantList ConnectionsPageState::detailRows() const {
    if (!_detail) {
        return {};
    }
    const Connection& c = *_detail;
    const Metadata& m = c.metadata;
    const auto row = [](const QString& label, const QString& value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    };
    // A connection without a destination IP shows "-" instead of a bare ":443".
    return {
        row(QStringLiteral("ID"), c.id),
        row(tr("网络"), m.network.toUpper()),
        row(tr("类型"), m.type),
        row(tr("域名"), m.host + u':' + m.destinationPort),
        row(QStringLiteral("IP"), m.destinationIP.isEmpty()
                                      ? QStringLiteral("-")
                                      : m.destinationIP + u':' + m.destinationPort),
        row(tr("来源"), m.sourceIP + u':' + m.sourcePort),
        row(tr("进程"), m.processPath),
        row(tr("路径"), m.processPath),
        row(tr("规则"), ruleText(c)),
        row(tr("代理"), c.chains.join(QStringLiteral(" / "))),
        row(tr("上传"), dataformat(c.upload)),
        row(tr("下载"), dataformat(c.download)),
    };
}

bool ConnectionsPageState::detailAlive() const {
    return _detailAlive;
}

void ConnectionsPageState::detail(int row) {
    const auto& rows = _table.model()->rows();
    if (row < 0 || row >= rows.size()) {
        return;
    }
    // The index counts the model's rows, so it follows the filter and the pause. A row frozen by a
    // pause may already be missing from the last snapshot, so detailAlive is worked out at once
    // and can start as false.
    _detail = rows[row].connection;
    _detailAlive = _table.holds(_detail->id);
    emit detailChanged();
    emit detailAliveChanged();
}

void ConnectionsPageState::closeDetailConnection() {
    if (!_detail || _request == nullptr) {
        return;
    }
    detachTask(_request->closeConnections(_detail->id), QStringLiteral("closing a connection"));
}

void ConnectionsPageState::closeAll() {
    if (_request == nullptr) {
        return;
    }
    if (!_table.isFiltered()) {
        detachTask(_request->closeAllConnections(), QStringLiteral("closing all connections"));
        return;
    }
    // Only the rows that pass the filter are closed, one request for each id.
    for (const QString& id : _table.shownIds()) {
        detachTask(_request->closeConnections(id), QStringLiteral("closing a connection"));
    }
}

void ConnectionsPageState::scrolled(qreal contentY) {
    // The first call only records a position, having nothing to compare with. After that 0 to 40
    // hides the button, 40 to 25 shows it again, and an unchanged position leaves it alone.
    const std::optional<qreal> before = std::exchange(_lastY, contentY);
    if (!before || contentY == *before) {
        return;
    }
    const bool show = contentY < *before;
    if (show != _showCloseAllButton) {
        _showCloseAllButton = show;
        emit showCloseAllButtonChanged();
    }
}
