#include "app/source/request_stream.h"

#include "app/utils/qt_compat.h"

#include <QCoreApplication>
#include <QDebug>
#include <QWebSocket>

WebSocketStream::WebSocketStream(QUrl url, QObject* parent)
    : QObject(parent), _url(std::move(url)) {}

WebSocketStream::~WebSocketStream() {
    cancel();
}

void WebSocketStream::open() {
    if (_socket != nullptr) {
        return;
    }
    _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _active = true;
    connect(_socket, &QWebSocket::textMessageReceived, this, &WebSocketStream::textReceived);
    connect(_socket, qtcompat::webSocketError, this, [this](QAbstractSocket::SocketError) {
        // After cancel() the socket is disconnected from us, so this is a live failure (Qt
        // may report "disconnected" before the error of a refused connection).
        emit failed(
            RequestError(RequestError::Kind::connectionError,
                         QCoreApplication::translate("HttpClient", "内核数据流连接失败（%1：%2）")
                             .arg(redactedUrl(_url), redactedIn(_socket->errorString(), _url))));
    });
    connect(_socket, &QWebSocket::disconnected, this, [this] {
        if (!_active) {
            return;
        }
        _active = false;
        emit finished();
    });
    _socket->open(_url);
}

void WebSocketStream::cancel() {
    if (!_active && _socket == nullptr) {
        return;
    }
    _active = false;
    if (_socket != nullptr) {
        // Disconnecting first keeps abort() from sending disconnected back into this object.
        // deleteLater() lets cancel() run inside a slot called by the socket itself.
        _socket->disconnect(this);
        _socket->abort();
        _socket->deleteLater();
        _socket = nullptr;
    }
}

void reportUnhandledStreamError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qWarning().noquote() << "Unhandled stream error:" << QString::fromUtf8(e.what());
    } catch (...) {
        qWarning().noquote() << "Unhandled stream error";
    }
}
