// A node on loopback for delay tests through the real core: an HTTP proxy that accepts CONNECT
// and then answers the tunnelled request itself with 204, and answers a plain GET the same way
// (the core's DIRECT tests reach it as the test address). It counts the tests it has open (from
// the connection to the answer) and their peak, and can hold its answers: a fixed time each, or
// all together until no new test has arrived for a while.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <functional>

namespace testsupport {

class ProxyPeer : public QObject {
    Q_OBJECT

public:
    explicit ProxyPeer(QObject* parent = nullptr);

    quint16 port() const { return _server.serverPort(); }
    // A test address on this peer.
    QString testUrl() const;

    // Every answer waits `hold` after its request.
    void setHold(std::chrono::milliseconds hold) { _hold = hold; }
    // Answers wait together until no new connection has come for `quiet`.
    void setGate(std::chrono::milliseconds quiet);

    // Runs in the peer's thread after each answer, with the number answered so far.
    void setOnAnswer(std::function<void(int)> onAnswer) { _onAnswer = std::move(onAnswer); }

    int answered() const { return _answered; }
    int open() const { return _open; }
    int peakOpen() const { return _peak; }
    void resetCounts();

private:
    void onConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket);
    void releaseHeld();

    QTcpServer _server;
    QHash<QTcpSocket*, QByteArray> _buffers;
    QList<QPointer<QTcpSocket>> _held;
    QTimer _gate;
    std::function<void(int)> _onAnswer;
    std::chrono::milliseconds _hold{0};
    bool _gated = false;
    int _open = 0;
    int _peak = 0;
    int _answered = 0;
};

// A loopback port with nothing listening (bound once, then closed).
quint16 closedPort();

}  // namespace testsupport
