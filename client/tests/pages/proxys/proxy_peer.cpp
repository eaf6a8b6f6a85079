/*
 * Accepts connections on a loopback port and moves each through one request to one answer. Every
 * accepted socket carries a "pending" property and a receive buffer. onReadyRead() collects bytes
 * until a full request head is there, replies to CONNECT at once, and passes other requests to
 * answer() directly, after a delay or through the held list. The property is cleared in answer()
 * or on an earlier disconnect, whichever comes first, so _open drops once per socket.
 */
#include "proxy_peer.h"

#include <QHostAddress>

#include <stdexcept>

namespace testsupport {

namespace {
// A request head larger than this is not a delay test: the connection is dropped.
constexpr qsizetype kMaxHead = 16 * 1024;
}  // namespace

ProxyPeer::ProxyPeer(QObject* parent) : QObject(parent) {
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("the proxy peer cannot listen on loopback");
    }
    connect(&_server, &QTcpServer::newConnection, this, &ProxyPeer::onConnection);
    _gate.setSingleShot(true);
    connect(&_gate, &QTimer::timeout, this, &ProxyPeer::releaseHeld);
}

QString ProxyPeer::testUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(port());
}

void ProxyPeer::setGate(std::chrono::milliseconds quiet) {
    _gated = true;
    _gate.setInterval(quiet);
}

// The new peak starts at the tests still open, not at zero, so it is never below _open.
void ProxyPeer::resetCounts() {
    _peak = _open;
    _answered = 0;
}

void ProxyPeer::onConnection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        ++_open;
        _peak = std::max(_peak, _open);
        _buffers.insert(socket, {});
        socket->setProperty("pending", true);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket->property("pending").toBool()) {
                socket->setProperty("pending", false);
                --_open;  // gave up before an answer
            }
            _buffers.remove(socket);
            socket->deleteLater();
        });
        if (_gated) {
            _gate.start();
        }
    }
}

void ProxyPeer::onReadyRead(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxHead) {
        // abort() emits disconnected at once, and that handler removes this buffer, so the
        // reference must not be used afterwards.
        socket->abort();
        return;
    }
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QByteArray head = buffer.left(end);
    buffer.remove(0, end + 4);
    if (head.startsWith("CONNECT ")) {
        socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
        return;  // the tunnelled GET follows
    }
    // The gate takes precedence over the fixed hold. A held request restarts the quiet period,
    // just as a new connection does.
    if (_gated) {
        _held.append(socket);
        _gate.start();
    } else if (_hold.count() > 0) {
        // With the socket as context, the timer is dropped if the socket is deleted first.
        QTimer::singleShot(_hold, socket, [this, socket] { answer(socket); });
    } else {
        answer(socket);
    }
}

void ProxyPeer::answer(QTcpSocket* socket) {
    if (!socket->property("pending").toBool()) {
        return;
    }
    socket->setProperty("pending", false);
    --_open;
    ++_answered;
    socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    if (_onAnswer) {
        _onAnswer(_answered);
    }
}

void ProxyPeer::releaseHeld() {
    // The list is emptied before answering, so requests held from now on wait for the next
    // timeout. The QPointer of a deleted socket is null and is skipped.
    const QList<QPointer<QTcpSocket>> held = std::exchange(_held, {});
    for (const QPointer<QTcpSocket>& socket : held) {
        if (socket) {
            answer(socket);
        }
    }
}

quint16 closedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("no loopback port");
    }
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

}  // namespace testsupport
