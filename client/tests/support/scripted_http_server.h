// A loopback HTTP server whose every answer is written by the test: status codes, odd headers,
// slow or truncated bodies. Requests are parsed with Beast and recorded for assertions.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace testsupport {

struct RecordedRequest {
    QByteArray method;
    QByteArray target;  // as sent: path and query, still percent-encoded
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

class ScriptedHttpServer : public QObject {
    Q_OBJECT

public:
    // The handler answers one request by writing raw bytes to `socket` (now or later).
    using Handler = std::function<void(const RecordedRequest& request, QTcpSocket* socket)>;

    explicit ScriptedHttpServer(QObject* parent = nullptr);
    // On a fixed port of 127.0.0.1 (a stand-in for the service where the program expects it).
    explicit ScriptedHttpServer(quint16 port, QObject* parent = nullptr);
    // An https server: TLS with `tls` (its certificate and key) on every connection.
    explicit ScriptedHttpServer(const QSslConfiguration& tls, QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    quint16 port() const;
    QString address() const;                 // "127.0.0.1:port"
    QString url(const QString& path) const;  // "http://" or "https://", address, path
    void setHandler(Handler handler) { _handler = std::move(handler); }
    const QList<RecordedRequest>& requests() const { return _requests; }

    // A complete response with a content-length.
    static QByteArray response(int status, const QByteArray& body = {},
                               const QList<QPair<QByteArray, QByteArray>>& headers = {},
                               const QByteArray& reason = "X");
    // Answers every request with `bytes` and leaves the connection open.
    static Handler always(const QByteArray& bytes);

signals:
    void requestReceived();

private:
    void start(quint16 port = 0);
    void onConnection();

    std::unique_ptr<QTcpServer> _server;
    bool _tls = false;
    Handler _handler;
    QList<RecordedRequest> _requests;
};

}  // namespace testsupport
