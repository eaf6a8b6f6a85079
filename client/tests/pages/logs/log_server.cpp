/*
 * Listens on loopback, files each incoming socket with the level from its URL query, and writes
 * lines to the last one as JSON text. Sockets and levels are appended together and never removed,
 * so the number of levels is also the number of connections so far.
 */
#include "log_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QWebSocket>

LogServer::LogServer(QString screenshotDir, QObject* parent)
    : QObject(parent),
      _server(QStringLiteral("logs"), QWebSocketServer::NonSecureMode),
      _screenshotDir(std::move(screenshotDir)) {
    // Port 0 lets the system pick a free port, which address() then reports.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            _clients.append(socket);
            _levels.append(QUrlQuery(socket->requestUrl()).queryItemValue(QStringLiteral("level")));
            emit levelsChanged();
        }
    });
}

QString LogServer::address() const {
    return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort());
}

void LogServer::send(const QString& level, const QString& payload) {
    // A line sent before any client connects is dropped, not queued.
    if (_clients.isEmpty()) {
        return;
    }
    const QJsonObject line{{QStringLiteral("type"), level}, {QStringLiteral("payload"), payload}};
    _clients.last()->sendTextMessage(
        QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
}
