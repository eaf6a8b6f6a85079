// A stand-in for the core's log stream on loopback: records the level each client asked for and
// sends the lines a test writes.
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QWebSocketServer>

class QWebSocket;

class LogServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList levels READ levels NOTIFY levelsChanged)
    Q_PROPERTY(QString screenshotDir READ screenshotDir CONSTANT)

public:
    explicit LogServer(QString screenshotDir, QObject* parent = nullptr);
    QString address() const;
    // The "level" of every connection so far, in order.
    QStringList levels() const { return _levels; }
    QString screenshotDir() const { return _screenshotDir; }

    // Sends one line to the newest client.
    Q_INVOKABLE void send(const QString& level, const QString& payload);

signals:
    void levelsChanged();

private:
    QWebSocketServer _server;
    QList<QWebSocket*> _clients;
    QStringList _levels;
    QString _screenshotDir;
};
