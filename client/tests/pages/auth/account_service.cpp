/*
 * Chains two loopback endpoints: the client connects to the switch, which copies bytes in both
 * directions to the scripted HTTP server, whose handler answers. The API address carries the
 * switch's port, while the cloud document is fetched from the server directly and so stays
 * available when the switch is off. Account answers are prepared as complete bytes beforehand, so
 * a test sets the answer and the delay before it triggers the request. Request counts come from
 * the server's own record, and a reset only moves the point from which they are counted.
 */
#include "account_service.h"

#include "app/bean/json_mapping.h"

#include <QTcpSocket>
#include <QTimer>

using testsupport::RecordedRequest;
using testsupport::ScriptedHttpServer;

// ---- NetworkSwitch ----

NetworkSwitch::NetworkSwitch(quint16 targetPort, QObject* parent)
    : QObject(parent), _targetPort(targetPort) {
    connect(&_listener, &QTcpServer::newConnection, this, &NetworkSwitch::onConnection);
    // Port 0 lets the system pick a free port. It is stored below because serverPort() gives 0
    // once the listener is closed, and setOn(true) needs the same number again.
    if (!_listener.listen(QHostAddress::LocalHost, 0)) {
        qFatal("network switch cannot listen");
    }
    _port = _listener.serverPort();
}

void NetworkSwitch::setOn(bool on) {
    if (on == isOn()) {
        return;
    }
    if (!on) {
        // Closing the listener refuses new connections but leaves accepted sockets open, so cutAll
        // has to follow. In this order no new connection is taken in after the cut.
        _listener.close();
        emit cutAll();
        return;
    }
    // The same port again, so the client's base address stays valid.
    if (!_listener.listen(QHostAddress::LocalHost, _port)) {
        qFatal("network switch cannot listen again on its port");
    }
}

void NetworkSwitch::onConnection() {
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* client = _listener.nextPendingConnection()) {
        // As a child of the client socket, the upstream socket is deleted together with it.
        auto* upstream = new QTcpSocket(client);
        // Bytes that arrive before the upstream is connected stay in the client socket's buffer.
        // The connected signal runs the same function again and sends them, so the start of a
        // quick request is not lost.
        auto forwardToUpstream = [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
            }
        };
        connect(client, &QTcpSocket::readyRead, upstream, forwardToUpstream);
        connect(upstream, &QTcpSocket::connected, client, forwardToUpstream);
        connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::errorOccurred, client, &QTcpSocket::abort);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // The sockets are released with deleteLater() because their own signals may still be
        // running. abort() can trigger the deletion through disconnected as well; asking twice
        // still deletes once.
        connect(this, &NetworkSwitch::cutAll, client, [client] {
            client->abort();
            client->deleteLater();
        });
        // Connecting comes last, when all the handlers are in place.
        upstream->connectToHost(QHostAddress::LocalHost, _targetPort);
    }
}

// ---- AccountService ----

namespace {

QByteArray jsonAnswer(int status, const QByteArray& body) {
    return ScriptedHttpServer::response(
        status, body, {{"Content-Type", "application/json"}, {"Connection", "keep-alive"}},
        status == 200 ? "OK" : "Error");
}

}  // namespace

AccountService::AccountService(QObject* parent) : QObject(parent) {
    // The switch needs the server's port, so the server has to exist first. The member order in
    // the class ensures that, and also that the switch is destroyed before the server.
    _switch = std::make_unique<NetworkSwitch>(_server.port());
    _server.setHandler(
        [this](const RecordedRequest& request, QTcpSocket* socket) { handle(request, socket); });
    answerSuccess();
}

AccountService::~AccountService() = default;

// The port stays the same while the switch is off and on again, which is why the property can be
// CONSTANT.
QString AccountService::apiBase() const {
    return QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(_switch->port());
}

QString AccountService::cloudDocumentUrl() const {
    return _server.url(QStringLiteral("/vnn-pc.json"));
}

void AccountService::setReachable(bool reachable) {
    if (reachable == _switch->isOn()) {
        return;
    }
    _switch->setOn(reachable);
    emit reachableChanged();
}

void AccountService::answer(int status, const QString& body) {
    // The bytes are built now and used for later requests; a delayed answer already waiting keeps
    // its own copy.
    _accountAnswer = jsonAnswer(status, body.toUtf8());
}

void AccountService::answerSuccess() {
    answer(200, QStringLiteral(R"({"status":"success","message":"操作成功",)"
                               R"("data":{"token":"tok-test","auth_data":"auth-test"}})"));
}

void AccountService::reset() {
    answerSuccess();
    setReachable(true);
    if (_delayMs != 0) {
        _delayMs = 0;
        emit delayMsChanged();
    }
    // The server's record is not cleared. With 5 requests recorded, counting starts at index 5 and
    // both counts read 0.
    _countedFrom = _server.requests().size();
    _lastBody.clear();
    emit requestsChanged();
}

int AccountService::countOf(const QByteArray& target) const {
    int count = 0;
    const auto& requests = _server.requests();
    for (qsizetype i = _countedFrom; i < requests.size(); ++i) {
        // The whole target must match, so a request with a query string would not be counted.
        count += requests[i].target == target ? 1 : 0;
    }
    return count;
}

void AccountService::handle(const RecordedRequest& request, QTcpSocket* socket) {
    if (request.target == "/vnn-pc.json") {
        JsonObject document{{"baseURL", JsonMapping::writeText(apiBase())}, {"code", 1}};
        for (const char* key : {"baseDYURL", "mainregisterURL", "paymentURL", "telegramurl",
                                "kefuurl", "websiteURL", "ysxyurl", "yhxyurl"}) {
            // Each key gets the base address followed by its own name, so the addresses differ
            // from one another.
            document[key] = JsonMapping::writeText(apiBase() + QString::fromLatin1(key));
        }
        for (const char* key : {"crisptoken", "disabletime", "message"}) {
            document[key] = "x";
        }
        document["banners"] = JsonArray();
        socket->write(jsonAnswer(200, JsonMapping::dumpCompact(document)));
        return;
    }
    if (request.target != "/api/v1/passport/auth/login" &&
        request.target != "/api/v1/passport/auth/register") {
        socket->write(jsonAnswer(404, R"({"message":"not found"})"));
        return;
    }
    try {
        // Valid JSON that is not an object also ends as an empty map, because toMap() converts
        // nothing else.
        _lastBody = JsonMapping::toVariant(JsonMapping::parse(request.body)).toMap();
    } catch (const JsonMappingError&) {
        _lastBody.clear();  // not JSON: the screen test sees no fields
    }
    emit requestsChanged();
    if (_delayMs <= 0) {
        socket->write(_accountAnswer);
        return;
    }
    // The socket is the timer's context: if it is deleted during the delay, the write does not
    // happen. The bytes are captured by value, so a later answer() does not change this reply.
    QTimer::singleShot(_delayMs, socket,
                       [socket, bytes = _accountAnswer] { socket->write(bytes); });
}
