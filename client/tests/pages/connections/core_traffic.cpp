/*
 * Puts a real core between curl processes and a slow HTTP origin, all on loopback, so that
 * connections with moving counters exist while a test looks at them. The constructor brings the
 * core up in a temporary home and ends with its controller's address; loadProfile then hands it
 * the rules, and startClient sends a curl through the mixed port to the origin. The mixed port is
 * picked once and written into both the first configuration and the profile, because the clients'
 * proxy address is built from the same number. Observers learn of starting and ending clients
 * through clientsChanged.
 */
#include "core_traffic.h"
#include "free_port.h"

#include "app/bean/config_bean.h"
#include "app/source/request.h"
#include "app/utils/constants.h"
#include "core_control.h"
#include "run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace testsupport {

namespace {

using testsupport::freePort;

// Throws on a short write as well as on a failed open. The file closes on return, so its buffered
// bytes are written out before the core is told to read it.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace

DrippingOrigin::DrippingOrigin(QObject* parent) : QObject(parent) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            // Deleting the socket also ends its drip, since the timer is the socket's child.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The request itself does not matter; the answer starts once it has arrived.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // readyRead can fire again for the same connection; the property keeps it to one
                // header and one timer.
                if (socket->property("answering").toBool()) {
                    return;
                }
                socket->setProperty("answering", true);
                // The length is the exact total of the drip, 600 pieces of 64 bytes, so the body
                // is complete when the timer stops.
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Length: 38400\r\n\r\n");
                auto* drip = new QTimer(socket);
                int sent = 0;
                connect(drip, &QTimer::timeout, socket, [socket, drip, sent]() mutable {
                    socket->write(QByteArray(64, 'x'));
                    if (++sent == 600) {  // a minute
                        drip->stop();
                    }
                });
                drip->start(100);
            });
        }
    });
}

CoreTraffic::CoreTraffic(const QString& libraryPath, QString screenshotDir, QObject* parent)
    : QObject(parent), _screenshotDir(std::move(screenshotDir)) {
    if (!_home.isValid()) {
        throw std::runtime_error("no temporary home directory");
    }
    Constants::setHomeDir(_home.path());
    CoreControl::init(libraryPath);
    if (!runTask(CoreControl::setHomeDir(_home.path()))) {
        throw std::runtime_error("the core refused its home directory");
    }
    _mixedPort = freePort();
    writeAll(Config::filePath(), "# test\r\nmixed-port: " + QByteArray::number(_mixedPort) +
                                     "\r\nlog-level: \"info\"\r\n");
    // Up to five tries on random ports from 10000 to 19998, since bounded() excludes its limit. An
    // empty address means the try failed, and the first that is not empty ends the loop.
    for (int attempt = 0; attempt < 5 && _controller.isEmpty(); ++attempt) {
        const int port = 10000 + static_cast<int>(QRandomGenerator::global()->bounded(9999));
        _controller = runTask(CoreControl::startRust(QStringLiteral("127.0.0.1:%1").arg(port)));
    }
    if (_controller.isEmpty()) {
        throw std::runtime_error("the core's controller did not start");
    }
    Constants::setRustAddr(_controller);
    runTask(CoreControl::startService());
}

// The curls are QObject children, which the base class deletes only after the origin and home
// members are gone, so they are ended here first.
CoreTraffic::~CoreTraffic() {
    stopClients();
}

void CoreTraffic::loadProfile(Request& request) {
    const QString path = QDir(_home.path()).filePath(QStringLiteral("traffic.yaml"));
    writeAll(path, "mixed-port: " + QByteArray::number(_mixedPort) +
                       "\n"
                       "proxy-groups:\n"
                       "  - {name: \"节点选择\", type: select, proxies: [DIRECT]}\n"
                       "rules:\n"
                       "  - DOMAIN,localhost,节点选择\n"
                       "  - MATCH,DIRECT\n");
    if (!runTask(request.changeConfig(path))) {
        throw std::runtime_error("the core did not take the profile");
    }
}

void CoreTraffic::startClient(const QString& path) {
    auto* curl = new QProcess(this);
    curl->setProgram(QStringLiteral("curl"));
    curl->setArguments({QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                        QStringLiteral("--noproxy"), QString(), QStringLiteral("-x"),
                        QStringLiteral("http://127.0.0.1:%1").arg(_mixedPort), QStringLiteral("-o"),
                        QStringLiteral("/dev/null"),
                        QStringLiteral("http://localhost:%1%2").arg(_origin.port()).arg(path)});
    curl->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Connected before start(), so the end of a short run is not missed.
    connect(curl, &QProcess::finished, this, &CoreTraffic::clientsChanged);
    _clients.append(curl);
    curl->start();
    emit clientsChanged();
}

QString CoreTraffic::curlPath() const {
    return QFileInfo(QStandardPaths::findExecutable(QStringLiteral("curl"))).canonicalFilePath();
}

// Ended processes stay in the list, so the count goes by state; one that is still starting counts
// as running.
int CoreTraffic::runningClients() const {
    int running = 0;
    for (const QProcess* curl : _clients) {
        running += curl->state() != QProcess::NotRunning ? 1 : 0;
    }
    return running;
}

void CoreTraffic::stopClients() {
    for (QProcess* curl : _clients) {
        if (curl->state() != QProcess::NotRunning) {
            curl->kill();
            // Waits up to three seconds for each killed process, so that the count has normally
            // dropped before the signal goes out.
            curl->waitForFinished(3000);
        }
    }
    emit clientsChanged();
}

}  // namespace testsupport
