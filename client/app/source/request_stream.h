// The controller's WebSocket streams (connections, traffic, logs): one connection per
// subscription, every text message decoded into a record, failures delivered as error events.
// A stream never reconnects; cancelling it closes the socket and silences every callback.
#pragma once

#include "app/source/request_error.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

// Prints an error that reached a stream without an error handler.
void reportUnhandledStreamError(const std::exception_ptr& error);

class WebSocketStream : public QObject {
    Q_OBJECT

public:
    explicit WebSocketStream(QUrl url, QObject* parent = nullptr);
    ~WebSocketStream() override;

    const QUrl& url() const { return _url; }
    // Opens the connection; messages follow as signals.
    void open();
    // Closes the connection; no signal follows.
    void cancel();
    bool isActive() const { return _active; }

signals:
    void textReceived(const QString& text);
    void failed(const RequestError& error);
    void finished();

private:
    QUrl _url;
    QWebSocket* _socket = nullptr;
    bool _active = false;
};

// A typed, cancellable subscription to a stream. `Decode` turns one text message into a record
// (nothing for a JSON null) or throws.
template <class T>
class StreamSubscription {
public:
    using Decode = std::function<std::optional<T>(const QByteArray&)>;
    using OnData = std::function<void(std::optional<T>)>;
    using OnError = std::function<void(const std::exception_ptr&)>;
    using OnDone = std::function<void()>;

    StreamSubscription(QUrl url, Decode decode)
        : _stream(new WebSocketStream(std::move(url))), _decode(std::move(decode)) {}
    StreamSubscription(const StreamSubscription&) = delete;
    StreamSubscription& operator=(const StreamSubscription&) = delete;
    ~StreamSubscription() { cancel(); }

    const QUrl& url() const { return _stream->url(); }
    bool isActive() const { return _stream && _stream->isActive(); }

    // Starts the stream. Callbacks run on `context`'s thread and stop when it is destroyed.
    // Without `onError`, errors are printed as unhandled and the stream goes on.
    void listen(QObject* context, OnData onData, OnError onError = {}, OnDone onDone = {}) {
        WebSocketStream* stream = _stream.get();
        QObject::connect(stream, &WebSocketStream::textReceived, context,
                         [decode = _decode, onData, onError](const QString& text) {
                             std::optional<T> element;
                             try {
                                 element = decode(text.toUtf8());
                             } catch (...) {
                                 deliverError(onError, std::current_exception());
                                 return;
                             }
                             onData(std::move(element));
                         });
        QObject::connect(stream, &WebSocketStream::failed, context,
                         [onError](const RequestError& error) {
                             deliverError(onError, std::make_exception_ptr(error));
                         });
        if (onDone) {
            QObject::connect(stream, &WebSocketStream::finished, context, onDone);
        }
        stream->open();
    }

    void cancel() {
        if (_stream) {
            _stream->cancel();
        }
    }

private:
    static void deliverError(const OnError& onError, const std::exception_ptr& error) {
        if (onError) {
            onError(error);
            return;
        }
        reportUnhandledStreamError(error);
    }

    struct LaterDeleter {
        void operator()(WebSocketStream* stream) const {
            stream->cancel();
            stream->deleteLater();
        }
    };

    std::unique_ptr<WebSocketStream, LaterDeleter> _stream;
    Decode _decode;
};
