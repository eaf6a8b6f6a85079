#include "app/source/request_transport.h"

#include <qcoro/qcorosignal.h>
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>

#include <zlib.h>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>

namespace http = boost::beast::http;

namespace {

// The most a header block may hold: real ones are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes the socket buffers before the exchange has read them; with the decoding buffer below
// this bounds what one read holds the thread for.
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kStallSteps = 6;

bool isLoopbackHost(const QString& host) {
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           QHostAddress(host).isLoopback();
}

// The proxy for `url`: the one the settings name, none for loopback (the core's controller),
// else the application's proxy settings for a TCP connection.
QNetworkProxy proxyFor(const HttpSettings& settings, const QUrl& url) {
    if (settings.proxy) {
        return *settings.proxy;
    }
    if (isLoopbackHost(url.host())) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(url.host(), url.port(url.scheme() == QLatin1String("https") ? 443 : 80),
                           url.scheme(), QNetworkProxyQuery::TcpSocket));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

QByteArray requestBytes(const HttpSettings& settings, const QByteArray& method, const QUrl& url,
                        const std::optional<QByteArray>& body) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    const bool https = url.scheme() == QLatin1String("https");
    QByteArray host = QUrl::toAce(url.host());
    if (host.contains(':')) {
        host = '[' + host + ']';  // an IPv6 literal
    }
    if (url.port() != -1 && url.port() != (https ? 443 : 80)) {
        host += ':' + QByteArray::number(url.port());
    }
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool agent = false;
    for (const auto& [name, value] : settings.headers) {
        out += name + ": " + value + "\r\n";
        agent = agent || name.compare("user-agent", Qt::CaseInsensitive) == 0;
    }
    if (!agent) {
        out += "User-Agent: Mozilla/5.0\r\n";
    }
    out += "Accept-Encoding: gzip, deflate\r\nConnection: close\r\n";
    if (body) {
        out += "Content-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body->size()) + "\r\n";
    }
    out += "\r\n";
    if (body) {
        out += *body;
    }
    return out;
}

QString sizeText(qint64 bytes) {
    if (bytes >= HttpLimits::MiB && bytes % HttpLimits::MiB == 0) {
        return QStringLiteral("%1 MiB").arg(bytes / HttpLimits::MiB);
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    }
    return QCoreApplication::translate("HttpClient", "%1 字节").arg(bytes);
}

struct SocketText {
    RequestError::Kind kind;
    const char* text;
};

// What went wrong, in words a user reads; Qt's own text follows as the technical reason.
SocketText socketText(QAbstractSocket::SocketError error) {
    using K = RequestError::Kind;
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return {K::connectionError, QT_TRANSLATE_NOOP("HttpClient", "服务器拒绝连接")};
        case QAbstractSocket::RemoteHostClosedError:
            return {K::connectionError, QT_TRANSLATE_NOOP("HttpClient", "连接被服务器中断")};
        case QAbstractSocket::HostNotFoundError:
            return {K::connectionError, QT_TRANSLATE_NOOP("HttpClient", "找不到服务器")};
        case QAbstractSocket::SocketTimeoutError:
            return {K::connectionTimeout, QT_TRANSLATE_NOOP("HttpClient", "连接超时")};
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return {K::badCertificate, QT_TRANSLATE_NOOP("HttpClient", "安全连接（TLS）建立失败")};
        case QAbstractSocket::ProxyAuthenticationRequiredError:
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
        case QAbstractSocket::ProxyNotFoundError:
        case QAbstractSocket::ProxyProtocolError:
            return {K::connectionError, QT_TRANSLATE_NOOP("HttpClient", "代理连接失败")};
        case QAbstractSocket::NetworkError:
        case QAbstractSocket::TemporaryError:
            return {K::connectionError, QT_TRANSLATE_NOOP("HttpClient", "网络连接失败")};
        default:
            return {K::unknown, QT_TRANSLATE_NOOP("HttpClient", "网络请求失败")};
    }
}

}  // namespace

// Beast's response parser over a fixed body buffer, and the zlib stream that undoes a gzip or
// deflate content coding.
class HttpExchange::Parser {
public:
    explicit Parser(qint64 bodyLimit) {
        _parser.header_limit(kHeaderLimit);
        _parser.body_limit(static_cast<std::uint64_t>(bodyLimit));
        _parser.eager(true);
    }
    ~Parser() {
        if (_inflating) {
            inflateEnd(&_zlib);
        }
    }

    http::response_parser<http::buffer_body>& beast() { return _parser; }
    std::array<char, kChunk>& chunk() { return _chunk; }
    std::array<char, kChunk>& decoded() { return _decoded; }

    // Turns on decoding for the head's content coding; false for one it cannot undo.
    bool decodes(const QByteArray& coding) {
        if (coding.isEmpty() || coding == "identity") {
            return true;
        }
        if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") {
            return false;
        }
        _zlib = {};
        // 32 + 15: a gzip or zlib stream, told apart by its header.
        _inflating = inflateInit2(&_zlib, 32 + 15) == Z_OK;
        return _inflating;
    }
    bool decoding() const { return _inflating; }

    // Inflates `data` and hands each decoded piece to `out`; false on a broken stream or when
    // `out` refuses.
    template <class Out>
    bool inflate(const char* data, qsizetype size, Out out, QString* error) {
        _zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        _zlib.avail_in = static_cast<uInt>(size);
        while (_zlib.avail_in > 0 && !_ended) {
            _zlib.next_out = reinterpret_cast<Bytef*>(_decoded.data());
            _zlib.avail_out = static_cast<uInt>(_decoded.size());
            const int status = ::inflate(&_zlib, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                *error = QString::fromLatin1(_zlib.msg != nullptr ? _zlib.msg : "inflate failed");
                return false;
            }
            const qsizetype produced = static_cast<qsizetype>(_decoded.size() - _zlib.avail_out);
            if (produced > 0 && !out(_decoded.data(), produced)) {
                return false;
            }
            _ended = status == Z_STREAM_END;
            if (status == Z_BUF_ERROR && produced == 0) {
                break;  // needs more input
            }
        }
        return true;
    }

private:
    http::response_parser<http::buffer_body> _parser;
    std::array<char, kChunk> _chunk{};
    std::array<char, kChunk> _decoded{};
    z_stream _zlib{};
    bool _inflating = false;
    bool _ended = false;
};

HttpExchange::HttpExchange(const HttpSettings& settings, QByteArray method, QUrl url,
                           std::optional<QByteArray> body, QDeadlineTimer deadline,
                           bool stopAtRedirect)
    : _settings(settings),
      _method(std::move(method)),
      _url(std::move(url)),
      _body(std::move(body)),
      _deadline(deadline),
      _stopAtRedirect(stopAtRedirect),
      _parser(std::make_unique<Parser>(settings.maxBodyBytes)) {
    for (QTimer* timer : {&_connectTimer, &_receiveTimer, &_deadlineTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&_connectTimer, &QTimer::timeout, this, [this] {
        fire(RequestError::Kind::connectionTimeout,
             QCoreApplication::translate("HttpClient", "连接超时（%1 毫秒内未能连上 %2）")
                 .arg(_settings.connectTimeout.count())
                 .arg(redactedUrl(_url)));
    });
    connect(&_receiveTimer, &QTimer::timeout, this, [this] {
        fire(RequestError::Kind::receiveTimeout,
             QCoreApplication::translate("HttpClient", "响应超时（%1 毫秒内没有收到 %2 的数据）")
                 .arg(_settings.receiveTimeout.count())
                 .arg(redactedUrl(_url)));
    });
    connect(&_deadlineTimer, &QTimer::timeout, this, [this] {
        fire(_sent ? RequestError::Kind::receiveTimeout : RequestError::Kind::connectionTimeout,
             QCoreApplication::translate("HttpClient", "请求超时（%1 毫秒内未完成：%2）")
                 .arg(_settings.deadline.count())
                 .arg(redactedUrl(_url)));
    });
    // The window slides in steps of a sixth: a download ends at most a step after the last full
    // window in which too little came.
    connect(&_stallTimer, &QTimer::timeout, this, [this] {
        _marks.append(_received);
        if (_marks.size() <= kStallSteps) {
            return;  // not a whole window yet
        }
        _marks.removeFirst();
        const qint64 came = _received - _marks.first();
        if (came < HttpLimits::stallBytes) {
            fire(RequestError::Kind::receiveTimeout,
                 QCoreApplication::translate("HttpClient", "下载停滞（%1 秒内只收到 %2 字节：%3）")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(_settings.stallWindow)
                              .count())
                     .arg(came)
                     .arg(redactedUrl(_url)));
        }
    });
}

HttpExchange::~HttpExchange() {
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

QCoro::Task<> HttpExchange::run() {
    start();
    if (!_done) {
        co_await qCoro(this, &HttpExchange::ended);
    }
}

void HttpExchange::start() {
    const bool https = _url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (https) {
        _socket = std::make_unique<QSslSocket>();
    } else {
        _socket = std::make_unique<QTcpSocket>();
    }
    _socket->setProxy(proxyFor(_settings, _url));
    _socket->setReadBufferSize(kReadBuffer);
    connect(_socket.get(), &QTcpSocket::readyRead, this, &HttpExchange::onReadable);
    connect(_socket.get(), &QTcpSocket::disconnected, this, &HttpExchange::onClosed);
    connect(_socket.get(), &QAbstractSocket::errorOccurred, this, &HttpExchange::onSocketError);
    connect(_socket.get(), &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        _requestWritten += written;
        if (!_sent && _requestWritten >= _request.size()) {
            // Connected and the request written: from here on only the receive time-out counts.
            _sent = true;
            _connectTimer.stop();
            armReceive();
        }
    });
    _request = requestBytes(_settings, _method, _url, _body);
    if (_settings.connectTimeout.count() > 0) {
        _connectTimer.start(_settings.connectTimeout);
    }
    if (_settings.deadline.count() > 0) {
        _deadlineTimer.start(
            std::chrono::milliseconds(std::max<qint64>(0, _deadline.remainingTime())));
    }
    if (_settings.stallWindow.count() > 0) {
        _marks.append(0);
        _stallTimer.start(_settings.stallWindow / kStallSteps);
    }
    const quint16 port = static_cast<quint16>(_url.port(https ? 443 : 80));
    if (https) {
        auto* tls = static_cast<QSslSocket*>(_socket.get());
        connect(tls, &QSslSocket::encrypted, this, &HttpExchange::onConnected);
        tls->connectToHostEncrypted(_url.host(), port);
    } else {
        connect(_socket.get(), &QTcpSocket::connected, this, &HttpExchange::onConnected);
        _socket->connectToHost(_url.host(), port);
    }
}

void HttpExchange::onConnected() {
    if (!_done) {
        _socket->write(_request);
    }
}

void HttpExchange::armReceive() {
    if (_settings.receiveTimeout.count() > 0 && !_done) {
        _receiveTimer.start(_settings.receiveTimeout);
    }
}

void HttpExchange::onReadable() {
    if (_done) {
        return;
    }
    const QByteArray data = _socket->readAll();
    if (data.isEmpty()) {
        return;
    }
    _connectTimer.stop();
    armReceive();
    // The parser takes a header block or a chunk's size line only whole: what it left is given
    // again with the bytes that follow (a few bytes, or at most the header limit).
    _pending += data;
    const qsizetype used = feed(_pending.constData(), _pending.size());
    _pending.remove(0, used);
}

void HttpExchange::onClosed() {
    if (_done) {
        return;
    }
    // What is still buffered comes first; then the end of the stream may end a body that had no
    // length.
    if (_socket->bytesAvailable() > 0) {
        onReadable();
        if (_done) {
            return;
        }
    }
    auto& parser = _parser->beast();
    if (!parser.got_some()) {
        fire(RequestError::Kind::connectionError,
             QCoreApplication::translate("HttpClient", "连接被服务器中断（%1 没有回应）")
                 .arg(redactedUrl(_url)));
        return;
    }
    boost::beast::error_code ec;
    parser.put_eof(ec);
    if (!ec && parser.is_done()) {
        finish();
        return;
    }
    fire(RequestError::Kind::connectionError,
         QCoreApplication::translate("HttpClient", "连接被服务器中断（%1 的响应不完整）")
             .arg(redactedUrl(_url)));
}

void HttpExchange::onSocketError() {
    if (_done) {
        return;
    }
    const QAbstractSocket::SocketError error = _socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError && _sent) {
        onClosed();  // the end of a reply without a length, or a cut one
        return;
    }
    const SocketText text = socketText(error);
    //: The failure, then Qt's own words for it in parentheses.
    fire(text.kind, QCoreApplication::translate("HttpClient", "%1（%2）")
                        .arg(QCoreApplication::translate("HttpClient", text.text),
                             redactedIn(_socket->errorString(), _url)));
}

qsizetype HttpExchange::feed(const char* data, qsizetype size) {
    auto& parser = _parser->beast();
    qsizetype consumed = 0;
    while (!_done) {
        const bool bodyBuffer = parser.is_header_done();
        if (bodyBuffer) {
            auto& body = parser.get().body();
            body.data = _parser->chunk().data();
            body.size = _parser->chunk().size();
            body.more = true;
        }
        boost::beast::error_code ec;
        const std::size_t used =
            size > 0
                ? parser.put(boost::asio::const_buffer(data, static_cast<std::size_t>(size)), ec)
                : 0;
        data += used;
        size -= static_cast<qsizetype>(used);
        consumed += static_cast<qsizetype>(used);
        if (!_head && parser.is_header_done() && !takeHead()) {
            return consumed;
        }
        if (bodyBuffer) {
            const auto produced =
                static_cast<qsizetype>(_parser->chunk().size() - parser.get().body().size);
            if (produced > 0 && !deliver(_parser->chunk().data(), produced)) {
                return consumed;
            }
        }
        if (ec == http::error::need_buffer) {
            continue;
        }
        if (ec == http::error::need_more) {
            return consumed;
        }
        if (ec == http::error::body_limit) {
            fire(RequestError::Kind::badResponse,
                 QCoreApplication::translate("HttpClient", "响应过大（超过 %1 上限：%2）")
                     .arg(sizeText(_settings.maxBodyBytes), redactedUrl(_url)),
                 false);
            return consumed;
        }
        if (ec == http::error::header_limit) {
            fire(RequestError::Kind::badResponse,
                 QCoreApplication::translate("HttpClient", "响应头过大（超过 %1 上限：%2）")
                     .arg(sizeText(kHeaderLimit), redactedUrl(_url)),
                 false);
            return consumed;
        }
        if (ec) {
            fire(RequestError::Kind::badResponse,
                 QCoreApplication::translate("HttpClient", "服务器的响应不是有效的 HTTP（%1：%2）")
                     .arg(redactedUrl(_url), QString::fromStdString(ec.message())),
                 false);
            return consumed;
        }
        if (parser.is_done()) {
            finish();
            return consumed;
        }
        if (size == 0 || used == 0) {
            return consumed;  // all taken, or the parser waits for more
        }
    }
    return consumed;
}

bool HttpExchange::takeHead() {
    const auto& message = _parser->beast().get();
    HttpResponse head;
    head.statusCode = static_cast<int>(message.result_int());
    head.statusMessage =
        QString::fromUtf8(message.reason().data(), static_cast<qsizetype>(message.reason().size()));
    for (const auto& field : message) {
        head.headers.append(
            {QByteArray(field.name_string().data(),
                        static_cast<qsizetype>(field.name_string().size())),
             QByteArray(field.value().data(), static_cast<qsizetype>(field.value().size()))});
    }
    head.url = _url;
    _head = head;
    const bool redirectStatus = head.statusCode == 301 || head.statusCode == 302 ||
                                head.statusCode == 303 || head.statusCode == 307 ||
                                head.statusCode == 308;
    if (_stopAtRedirect && redirectStatus) {
        if (const auto location = head.header("location"); location && !location->isEmpty()) {
            // Nothing of a redirect's body is read.
            _redirect = RedirectTarget{QString::fromUtf8(*location), head};
            finish();
            return false;
        }
    }
    const QByteArray coding = head.header("content-encoding").value_or(QByteArray()).trimmed();
    if (!_parser->decodes(coding.toLower())) {
        fire(RequestError::Kind::badResponse,
             QCoreApplication::translate("HttpClient",
                                         "服务器的响应使用了不支持的内容编码（%1：%2）")
                 .arg(QString::fromLatin1(coding), redactedUrl(_url)),
             false);
        return false;
    }
    if (_onHead && !_onHead(head)) {
        if (!_done) {
            finish();
        }
        return false;
    }
    return true;
}

bool HttpExchange::deliver(const char* data, qsizetype size) {
    const auto take = [this](const char* piece, qsizetype count) {
        _received += count;
        if (_received > _settings.maxBodyBytes) {
            fire(RequestError::Kind::badResponse,
                 QCoreApplication::translate("HttpClient", "响应过大（超过 %1 上限：%2）")
                     .arg(sizeText(_settings.maxBodyBytes), redactedUrl(_url)),
                 false);
            return false;
        }
        if (_onBody && !_onBody(piece, count)) {
            if (!_done) {
                finish();
            }
            return false;
        }
        return true;
    };
    if (!_parser->decoding()) {
        return take(data, size);
    }
    QString error;
    if (!_parser->inflate(data, size, take, &error)) {
        if (!_done) {
            fire(RequestError::Kind::badResponse,
                 QCoreApplication::translate("HttpClient", "无法解压服务器的响应（%1：%2）")
                     .arg(redactedUrl(_url), error),
                 false);
        }
        return false;
    }
    return true;
}

void HttpExchange::fail(RequestError error) {
    if (_done) {
        return;
    }
    _error = std::move(error);
    finish();
}

void HttpExchange::fire(RequestError::Kind kind, const QString& message, bool keepHead) {
    fail(RequestError(kind, message, keepHead ? partialHead() : std::nullopt));
}

std::optional<HttpResponse> HttpExchange::partialHead() const {
    return _head;
}

void HttpExchange::stopTimers() {
    for (QTimer* timer : {&_connectTimer, &_receiveTimer, &_deadlineTimer, &_stallTimer}) {
        timer->stop();
    }
}

void HttpExchange::finish() {
    if (_done) {
        return;
    }
    _done = true;
    stopTimers();
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();  // also the connection of a reply that was not read to its end
    }
    // Not from inside the socket's own signal: the waiting coroutine resumes and may destroy
    // this exchange.
    QMetaObject::invokeMethod(this, &HttpExchange::ended, Qt::QueuedConnection);
}
