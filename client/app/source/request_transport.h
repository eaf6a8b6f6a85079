// One HTTP/1.1 exchange of HttpClient over a Qt socket (TLS for https, through a proxy when one
// applies), its reply read by Beast's parser with bounds: the header block has a size limit, the
// body the kind's limit (declared or received, after content decoding), and the exchange its
// time-outs, deadline and stall rule. Qt's own HTTP stack reads a header block without any limit,
// one byte at a time on its network thread: a server that never ends its headers grows the
// process by gigabytes and starves every other request of the process.
//
// Reads happen in slices on the thread that runs the exchange (the socket's buffer holds at most
// kReadBuffer bytes): a fast server cannot hold that thread, and what is read is handed on at
// once.
#pragma once

#include "app/source/request_client.h"

#include <qcoro/qcorotask.h>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

// Where a redirect points, with the redirect's own head.
struct RedirectTarget {
    QString location;
    HttpResponse head;
};

class HttpExchange : public QObject {
    Q_OBJECT

public:
    // Called once with the reply's head (status, headers); false stops the exchange (the
    // handler then sets the error with fail()).
    using HeadHandler = std::function<bool(const HttpResponse& head)>;
    // Called with each piece of the (decoded) body; false stops the exchange likewise.
    using BodySink = std::function<bool(const char* data, qint64 size)>;

    HttpExchange(const HttpSettings& settings, QByteArray method, QUrl url,
                 std::optional<QByteArray> body, QDeadlineTimer deadline, bool stopAtRedirect);
    ~HttpExchange() override;

    void onHead(HeadHandler handler) { _onHead = std::move(handler); }
    void onBody(BodySink sink) { _onBody = std::move(sink); }

    // Runs the exchange to its end: a complete reply, a redirect, or an error.
    QCoro::Task<> run();
    // Ends the exchange with `error` (the first one counts).
    void fail(RequestError error);

    const std::optional<HttpResponse>& head() const { return _head; }
    const std::optional<RedirectTarget>& redirect() const { return _redirect; }
    const std::optional<RequestError>& error() const { return _error; }

signals:
    void ended();

private:
    class Parser;

    void start();
    void onConnected();
    void onReadable();
    void onClosed();
    void onSocketError();
    // Feeds the parser; returns how many bytes it took.
    qsizetype feed(const char* data, qsizetype size);
    bool takeHead();
    bool deliver(const char* data, qsizetype size);
    void finish();
    void fire(RequestError::Kind kind, const QString& message, bool keepHead = true);
    void armReceive();
    void stopTimers();
    std::optional<HttpResponse> partialHead() const;

    HttpSettings _settings;
    QByteArray _method;
    QUrl _url;
    std::optional<QByteArray> _body;
    QDeadlineTimer _deadline;
    bool _stopAtRedirect;
    HeadHandler _onHead;
    BodySink _onBody;

    std::unique_ptr<QTcpSocket> _socket;
    std::unique_ptr<Parser> _parser;
    QByteArray _request;
    QByteArray _pending;  // read but not yet taken by the parser
    qint64 _requestWritten = 0;
    bool _sent = false;
    bool _done = false;
    qint64 _received = 0;  // decoded body bytes
    QList<qint64> _marks;  // body bytes at each step of the stall window, oldest first

    QTimer _connectTimer;
    QTimer _receiveTimer;
    QTimer _deadlineTimer;
    QTimer _stallTimer;

    std::optional<HttpResponse> _head;
    std::optional<RedirectTarget> _redirect;
    std::optional<RequestError> _error;
};
