/*
 * Listens on loopback, cuts the incoming byte streams into HTTP requests and passes each finished
 * one to a handler that writes the raw answer. The constructors differ in server type and port,
 * and they end in start(), which sets a default answer before it listens. After that, socket
 * signals drive the work, so a running event loop is needed. Each connection keeps its own parser
 * and unread bytes, while the handler and the list of recorded requests are shared by the
 * connections.
 */
#include "scripted_http_server.h"

#include <QSslServer>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

namespace testsupport {

// The first match wins, whatever its case. A missing header gives an empty array, just like one
// sent without a value.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

namespace {

// Feeds the bytes of one connection into a Beast request parser, one request after another.
std::unique_ptr<http::request_parser<http::string_body>> newParser() {
    auto parser = std::make_unique<http::request_parser<http::string_body>>();
    // Lets one put() go on from the header into the body instead of stopping after the header.
    parser->eager(true);
    return parser;
}

struct Connection {
    std::unique_ptr<http::request_parser<http::string_body>> parser = newParser();
    QByteArray pending;
};

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(QObject* parent)
    : QObject(parent), _server(std::make_unique<QTcpServer>()) {
    start();
}

ScriptedHttpServer::ScriptedHttpServer(quint16 port, QObject* parent)
    : QObject(parent), _server(std::make_unique<QTcpServer>()) {
    start(port);
}

ScriptedHttpServer::ScriptedHttpServer(const QSslConfiguration& tls, QObject* parent)
    : QObject(parent), _tls(true) {
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    _server = std::move(server);
    start();
}

void ScriptedHttpServer::start(quint16 port) {
    // Set before listening, so a request that arrives before setHandler() still gets an answer.
    _handler = always(response(200, "ok"));
    // Not newConnection: a QSslServer emits that before the handshake, with nothing pending yet.
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this,
            &ScriptedHttpServer::onConnection);
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!_server->listen(QHostAddress::LocalHost, port)) {
        qFatal("test server cannot listen");
    }
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

quint16 ScriptedHttpServer::port() const {
    return _server->serverPort();
}

QString ScriptedHttpServer::address() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString ScriptedHttpServer::url(const QString& path) const {
    // Nothing is put between port and path, so the path must begin with a slash.
    return (_tls ? QStringLiteral("https://") : QStringLiteral("http://")) + address() + path;
}

QByteArray ScriptedHttpServer::response(int status, const QByteArray& body,
                                        const QList<QPair<QByteArray, QByteArray>>& headers,
                                        const QByteArray& reason) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    // A length given by the caller is kept even if it is wrong, which allows truncated bodies.
    // Without one, response(200, "ok") announces 2.
    if (!hasLength) {
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    out += "\r\n" + body;
    return out;
}

ScriptedHttpServer::Handler ScriptedHttpServer::always(const QByteArray& bytes) {
    return [bytes](const RecordedRequest&, QTcpSocket* socket) { socket->write(bytes); };
}

void ScriptedHttpServer::onConnection() {
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        auto connection = std::make_shared<Connection>();
        // The socket goes away after a disconnect, so a handler that answers later must guard its
        // pointer, for example with QPointer.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        const auto onBytes = [this, socket, connection] {
            connection->pending += socket->readAll();
            while (!connection->pending.isEmpty()) {
                boost::system::error_code ec;
                const auto used =
                    connection->parser->put(boost::asio::buffer(connection->pending.constData(),
                                                                connection->pending.size()),
                                            ec);
                // Only consumed bytes go. An unfinished piece stays in front, and the next read is
                // appended to it.
                connection->pending.remove(0, static_cast<qsizetype>(used));
                if (ec == http::error::need_more) {
                    return;
                }
                if (ec) {
                    socket->abort();
                    return;
                }
                if (!connection->parser->is_done()) {
                    // Without progress, another round would see the same bytes and loop forever.
                    if (used == 0) {
                        return;
                    }
                    continue;
                }
                const auto& message = connection->parser->get();
                RecordedRequest request;
                request.method = QByteArray::fromStdString(std::string(message.method_string()));
                request.target = QByteArray::fromStdString(std::string(message.target()));
                for (const auto& field : message) {
                    request.headers.append(
                        {QByteArray::fromStdString(std::string(field.name_string())),
                         QByteArray::fromStdString(std::string(field.value()))});
                }
                request.body = QByteArray::fromStdString(message.body());
                // A Beast parser reads a single message, so the next request needs a new one. This
                // leaves `message` dangling; `request` holds copies.
                connection->parser = newParser();
                // Recorded before it is answered, so a client that has its reply can count on
                // finding the request in requests().
                _requests.append(request);
                emit requestReceived();
                _handler(request, socket);
            }
        };
        connect(socket, &QTcpSocket::readyRead, this, onBytes);
        // A TLS connection comes over after its handshake, maybe with the request already read.
        if (socket->bytesAvailable() > 0) {
            onBytes();
        }
    }
}

}  // namespace testsupport
