// What the connections screen test drives through the real core: the core itself (home folder,
// controller, a profile whose mixed port and rules are known), a loopback origin that answers
// slowly so connections stay open, and curl processes that fetch from it through the mixed port.
#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

class Request;

namespace testsupport {

// An HTTP origin on loopback whose every answer drips: 64 bytes every 100 ms, for at most a
// minute, so a client keeps its connection open and its counters move.
class DrippingOrigin : public QObject {
    Q_OBJECT

public:
    explicit DrippingOrigin(QObject* parent = nullptr);
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

class CoreTraffic : public QObject {
    Q_OBJECT
    Q_PROPERTY(int runningClients READ runningClients NOTIFY clientsChanged)
    Q_PROPERTY(QString screenshotDir READ screenshotDir CONSTANT)
    // The executable the clients run, as the system names it (links resolved).
    Q_PROPERTY(QString curlPath READ curlPath CONSTANT)

public:
    // Starts the core from `libraryPath` with its controller on loopback; throws on failure.
    CoreTraffic(const QString& libraryPath, QString screenshotDir, QObject* parent = nullptr);
    ~CoreTraffic() override;

    const QString& controllerAddress() const { return _controller; }
    // Loads the profile: mixed port, the group "节点选择" (DIRECT) and "DOMAIN,localhost" to it.
    void loadProfile(Request& request);

    // Starts a curl that fetches `path` from the origin as http://localhost through the core.
    Q_INVOKABLE void startClient(const QString& path);
    int runningClients() const;
    // Ends every curl still running.
    Q_INVOKABLE void stopClients();
    QString screenshotDir() const { return _screenshotDir; }
    QString curlPath() const;

signals:
    void clientsChanged();

private:
    QTemporaryDir _home;
    QString _controller;
    quint16 _mixedPort = 0;
    DrippingOrigin _origin;
    QList<QProcess*> _clients;
    QString _screenshotDir;
};

}  // namespace testsupport
