// Request: one operation per endpoint of the core's controller, plus downloads, the subscription
// download and the account operations, all on the process's one HTTP client. Every operation
// gives one result or throws (RequestError for transport, status and decoding failures).
#pragma once

#include "app/bean/config_bean.h"
#include "app/bean/connection_bean.h"
#include "app/bean/log_bean.h"
#include "app/bean/login_bean.h"
#include "app/bean/net_speed.h"
#include "app/bean/profile_url_bean.h"
#include "app/bean/proxies_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/source/request_account.h"
#include "app/source/request_client.h"
#include "app/source/request_stream.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class GlobalConfigManager;

// A finished subscription download and the way it came.
struct SubscriptionDownload {
    // Name, userinfo, interval and time filled in from the response; file = the saved file's name.
    ProfileURL profile;
    // The direct attempt failed on the way (refused, reset, time-out, TLS) and the download came
    // through the core's mixed port instead.
    bool viaCore = false;
    QString directFailure;  // why the direct attempt failed, when viaCore

    // "直连下载" or "经内核代理下载"
    QString routeText() const;
};

// The core's answer whether a profile file would load: its counts, or why not.
struct ProfileCheckResult {
    bool valid = false;
    QString message;
    qint64 proxies = 0;
    qint64 groups = 0;
};

class Request : public QObject {
    Q_OBJECT

public:
    // `controllerAddress` is host:port of the core's controller. Every request goes through
    // `http`, the process's one HTTP client, which must outlive this object.
    Request(HttpClient& http, const QString& controllerAddress, const QUrl& accountBaseUrl,
            QObject* parent = nullptr);
    // The same with an HTTP client of its own (a program part on its own, a test).
    Request(const QString& controllerAddress, const QUrl& accountBaseUrl,
            QObject* parent = nullptr);
    ~Request() override;

    // The HTTP client every request of this object goes through.
    HttpClient& http() { return *_http; }
    // How each kind of request is made on it.
    const HttpSettings& controllerSettings() const { return _controller; }
    const HttpSettings& plainSettings() const { return _plain; }
    const HttpSettings& accountSettings() const { return _account; }
    const QString& controllerAddress() const { return _controllerAddress; }

    // The cloud configuration whose account API the account operations call; without one they
    // use the built-in address (Constants::getApiUrl).
    void setCloudConfig(GlobalConfigManager* cloud);
    // The account API address of `path`, read at every call so a refreshed configuration counts.
    QString accountApiUrl(const QString& path) const;

    // --- the core's controller ---
    // GET "/": the raw response; the caller checks the status.
    QCoro::Task<HttpResponse> hello();
    QCoro::Task<std::optional<QString>> getClashVersion();
    // Nothing when the reply has no body (or is JSON null).
    QCoro::Task<std::optional<Config>> getConfigs();
    // The following give true for 204, false for another 2xx, and throw otherwise.
    QCoro::Task<bool> patchConfigs(Config config);
    // PATCH "/configs" with only the mixed port: the core listens there again when it does not
    // already. Nothing when it serves the port; the core's reason when it cannot.
    QCoro::Task<std::optional<QString>> serveMixedPort(qint64 port);
    QCoro::Task<bool> changeConfig(QString path);
    // POST "/configs/check": reads the profile at `path` as a load would, changing nothing.
    QCoro::Task<ProfileCheckResult> checkProfile(QString path);
    QCoro::Task<Proxies> getProxies();
    QCoro::Task<std::optional<qint64>> getProxyDelay(QString name, QString url);
    // GET "/group/<name>/delay": the core tests every member of `group` at once (each within
    // 2900 ms) and answers when all are done: the delays by member name in the group's order,
    // 0 for a failed test. `members` is the group's size, which bounds how long that takes.
    QCoro::Task<OrderedMap<qint64>> getGroupDelay(QString group, QString url, qsizetype members);
    QCoro::Task<bool> changeProxy(QString group, QString name);
    QCoro::Task<bool> closeAllConnections();
    QCoro::Task<bool> closeConnections(QString id);

    // The "message" of the controller's error reply in `error`, else the error's own message.
    static QString controllerMessage(const RequestError& error);

    // --- the controller's streams; each call opens its own WebSocket on listen() ---
    std::unique_ptr<StreamSubscription<Snapshot>> connections();
    std::unique_ptr<StreamSubscription<NetSpeed>> traffic();
    // Every line is stamped with the local time at which it is decoded.
    std::unique_ptr<StreamSubscription<LogData>> logs(LogLevel level);

    // --- downloads with the plain client ---
    // Streams `url` into `savePath` (creating its folders; an existing file is replaced only
    // once the whole body has arrived), following up to 5 redirects. Only http and https
    // addresses; characters an address cannot carry as they are get percent-encoded.
    QCoro::Task<HttpResponse> downFile(QString savePath, QString url,
                                       HttpClient::Progress onReceiveProgress = {});
    // Downloads the subscription of `profile` into `dir` under a new "<ms>.yaml" name and fills
    // in name, userinfo, interval, time and file from the response (request_subscribe.cpp).
    QCoro::Task<ProfileURL> getSubscribe(ProfileURL profile, QString dir);
    // Downloads the subscription of `profile` into `savePath` (replaced only once the whole body
    // has come, at most a profile's size); the profile is named for `fileName` (the file it will
    // be kept in; empty: savePath's) when neither it nor the server names it. A direct attempt
    // that fails on the way is tried once more through the core's mixed port, when one is known.
    QCoro::Task<SubscriptionDownload> downloadSubscription(ProfileURL profile, QString savePath,
                                                           QString fileName = {});
    // Where the running core's mixed port is read (0: none, no second attempt).
    void setCoreProxyPort(std::function<qint64()> port);
    // The newest release's "tag_name" from the release lookup at `url` (the build's address when
    // empty), on default settings; fails with the reply's "message" when it has no tag.
    QCoro::Task<QString> latest(QString url = {});

    // --- the account API, on the account client (request_account.cpp) ---
    // POST "passport/auth/login" / "passport/auth/register" with the diagnostic blocks; failures
    // propagate after their block is printed.
    QCoro::Task<AccountResponse<LoginResponse>> loginUser(LoginRequest request);
    QCoro::Task<AccountResponse<LoginResponse>> registerUser(LoginRequest request);
    // GET "user/getSubscribe" with "Authorization" set to exactly `authorization`.
    QCoro::Task<AccountResponse<SubscribeResponse>> getUserSubscribe(QString authorization);

private:
    QUrl controllerUrl(const QString& encodedPath,
                       const QList<QPair<QString, QString>>& query = {}) const;
    QUrl streamUrl(const QString& pathAndQuery) const;

    QString _controllerAddress;
    QPointer<GlobalConfigManager> _cloud;
    HttpClient* _http;
    HttpSettings _controller;
    // The proxy listing names every proxy three or four times (key, name, the groups that hold
    // it), and each reload names them again: one pool keeps one copy of each name.
    JsonMapping::TextPool _listingTexts;
    HttpSettings _plain;
    HttpSettings _account;
    std::function<qint64()> _coreProxyPort;
};
