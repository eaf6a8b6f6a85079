// The account service the screen tests talk to: a scripted HTTP server on loopback that serves
// the cloud document and answers sign-in and registration as the test case asks (status, body,
// delay), counts the requests it gets, and sits behind a switch that can take it off the
// network (new connections refused, open ones cut).
#pragma once

#include "scripted_http_server.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QVariantMap>

#include <memory>

// Passes TCP connections through to another loopback port while it is switched on; switched off
// it stops listening (connections are refused) and drops what is open.
class NetworkSwitch : public QObject {
    Q_OBJECT

public:
    explicit NetworkSwitch(quint16 targetPort, QObject* parent = nullptr);

    quint16 port() const { return _port; }
    bool isOn() const { return _listener.isListening(); }
    void setOn(bool on);

signals:
    // Emitted by setOn(false) to cut the connections passed through so far.
    void cutAll();

private:
    void onConnection();

    QTcpServer _listener;
    quint16 _targetPort;
    quint16 _port = 0;
};

class AccountService : public QObject {
    Q_OBJECT
    // The account API's base address as the client uses it (through the switch), ending in "/".
    Q_PROPERTY(QString apiBase READ apiBase CONSTANT)
    Q_PROPERTY(int loginRequests READ loginRequests NOTIFY requestsChanged)
    Q_PROPERTY(int registerRequests READ registerRequests NOTIFY requestsChanged)
    // The JSON body of the latest sign-in or registration request.
    Q_PROPERTY(QVariantMap lastBody READ lastBody NOTIFY requestsChanged)
    // Milliseconds before an account answer is written.
    Q_PROPERTY(int delayMs MEMBER _delayMs NOTIFY delayMsChanged)
    // Off: the service cannot be reached at all (connections refused).
    Q_PROPERTY(bool reachable READ reachable WRITE setReachable NOTIFY reachableChanged)

public:
    explicit AccountService(QObject* parent = nullptr);
    ~AccountService() override;

    QString apiBase() const;
    // The address of the cloud document that names apiBase().
    QString cloudDocumentUrl() const;

    int loginRequests() const { return countOf("/api/v1/passport/auth/login"); }
    int registerRequests() const { return countOf("/api/v1/passport/auth/register"); }
    QVariantMap lastBody() const { return _lastBody; }
    bool reachable() const { return _switch->isOn(); }
    void setReachable(bool reachable);

    // How sign-in and registration are answered from now on: `status` with the JSON `body`.
    Q_INVOKABLE void answer(int status, const QString& body);
    // A successful sign-in answer with a token and a credential.
    Q_INVOKABLE void answerSuccess();
    // Back to the start: success, no delay, reachable; the request counts start again at zero.
    Q_INVOKABLE void reset();

signals:
    void requestsChanged();
    void delayMsChanged();
    void reachableChanged();

private:
    void handle(const testsupport::RecordedRequest& request, QTcpSocket* socket);
    int countOf(const QByteArray& target) const;

    testsupport::ScriptedHttpServer _server;
    std::unique_ptr<NetworkSwitch> _switch;
    QByteArray _accountAnswer;
    QVariantMap _lastBody;
    int _delayMs = 0;
    qsizetype _countedFrom = 0;
};
