// Only one instance runs per user: a second start hands its clash:// link to the running one
// over a local socket and exits. Links reach whoever listens to linkReceived (the main window).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `name` identifies the program; the socket name adds the user, so users do not meet.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first: it then listens for later starts. False when another
    // instance runs; `arguments` (the links among them) have been handed to it.
    bool claim(const QStringList& arguments);

    QString serverName() const { return _serverName; }
    // Stops listening, so that a new start of the program becomes the first instance itself.
    void release();

    // Links arriving with this process's own start, or from later starts, in order.
    static QStringList linksIn(const QStringList& arguments);

signals:
    void linkReceived(const QString& link);
    // A later start that carried no link: the window should come to the front.
    void activationRequested();

private:
    void acceptConnection();

    QString _serverName;
    QLocalServer* _server = nullptr;
};
