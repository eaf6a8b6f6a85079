#include "single_instance.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int kTimeoutMs = 1000;
constexpr qint64 kMaxMessage = 64 * 1024;  // a handful of links; anything larger is not ours
// Counted in UTF-16 units, streamed as two bytes each: a link at this limit takes 32 KiB of the
// message.
constexpr int kMaxLinkLength = 16 * 1024;

QString userKey() {
    QByteArray user = qgetenv("USER");
    if (user.isEmpty()) {
        user = qgetenv("USERNAME");
    }
    // Hashing turns any user name into 16 hex digits that are valid in a socket name.
    return QString::fromLatin1(
        QCryptographicHash::hash(user, QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), _serverName(name + QLatin1Char('-') + userKey()) {}

SingleInstance::~SingleInstance() = default;

QStringList SingleInstance::linksIn(const QStringList& arguments) {
    QStringList links;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("clash://"), Qt::CaseInsensitive) &&
            argument.size() <= kMaxLinkLength) {
            links.append(argument);
        }
    }
    return links;
}

bool SingleInstance::claim(const QStringList& arguments) {
    QLocalSocket socket;
    socket.connectToServer(_serverName);
    if (socket.waitForConnected(kTimeoutMs)) {
        QByteArray message;
        QDataStream out(&message, QIODevice::WriteOnly);
        // Sent even when empty: an empty list is what asks the running instance to come forward.
        out << linksIn(arguments);
        socket.write(message);
        socket.waitForBytesWritten(kTimeoutMs);
        socket.disconnectFromServer();
        return false;
    }

    _server = new QLocalServer(this);
    // Only this user may hand links to us.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_serverName)) {
        // A previous instance that crashed may have left its socket file behind.
        QLocalServer::removeServer(_serverName);
        _server->listen(_serverName);
    }
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

void SingleInstance::release() {
    if (_server) {
        _server->close();
        delete _server;
        _server = nullptr;
    }
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        QPointer<QLocalSocket> guard(socket);
        // The socket is the timer's context, so the five-second timer dies with it.
        QTimer::singleShot(kTimeoutMs * 5, socket, &QLocalSocket::abort);  // never wait forever
        connect(socket, &QLocalSocket::disconnected, socket, [this, socket] {
            const QByteArray message = socket->readAll();
            socket->deleteLater();
            if (message.size() > kMaxMessage) {
                return;
            }
            QDataStream in(message);
            QStringList links;
            in >> links;
            // A connection closed without data fails here and is ignored, unlike a streamed empty
            // list.
            if (in.status() != QDataStream::Ok) {
                return;
            }
            // Filtered again, because the sender need not be this program.
            links = linksIn(links);
            if (links.isEmpty()) {
                emit activationRequested();
            }
            for (const QString& link : links) {
                emit linkReceived(link);
            }
        });
        connect(socket, &QLocalSocket::readyRead, socket, [socket] {
            if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
            }
        });
    }
}
