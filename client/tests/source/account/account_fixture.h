// A scripted account service on loopback (cloud document, sign-in, registration, subscription)
// with the client's stores pointed at it: the cloud configuration store, Request, a preferences
// store in a temporary folder with an in-memory protected storage, and the device identifier.
#pragma once

#include "app/bean/json_mapping.h"
#include "app/platform/preferences.h"
#include "app/platform/protected_storage.h"
#include "app/source/auth_manager.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "app/utils/device_id_generator.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <QHash>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace testsupport {

// Protected storage held in memory; `broken` makes every operation fail like a missing keyring.
class MemoryProtectedStorage final : public ProtectedStorage {
public:
    // Public, so a test can seed a value or look at what was stored without going through the
    // coroutines.
    QHash<QString, QString> values;
    bool broken = false;
    // Counts the operations refused while `broken` is set, so a test can tell a failed attempt
    // from none at all.
    int failures = 0;

    // The check runs inside the coroutine body, so its exception is kept in the task and reaches
    // the caller at co_await, not at the call itself.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        check();
        if (auto it = values.constFind(key); it != values.constEnd())
            co_return *it;
        // A missing key is nullopt, distinct from a key that holds an empty string.
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString key, QString value) override {
        check();
        // Replaces an earlier value under the same key; a refused write has thrown before this and
        // leaves the old one.
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        check();
        // Removing a key that is not there changes nothing and is no error.
        values.remove(key);
        co_return;
    }

private:
    void check() {
        if (broken) {
            ++failures;
            throw ProtectedStorageError("Unknown error");
        }
    }
};

// Each secret has its own text, so a search of console output or files shows which one turned up.
inline const QString kPassword = QStringLiteral("S3cret-Pa55!");
inline const QString kToken = QStringLiteral("tok-SECRET-123");
inline const QString kAuthData = QStringLiteral("auth-SECRET-456");
inline const QString kSubscribeToken = QStringLiteral("sub-SECRET-789");
inline const QString kUuid = QStringLiteral("uuid-SECRET-000");
inline const QString kDeviceId =
    QStringLiteral("D3V1CE0000000000000000000000000000000000000000000000000000000000");

inline QByteArray jsonResponse(int status, const QByteArray& body,
                               QList<QPair<QByteArray, QByteArray>> headers = {}) {
    // `headers` is this function's own copy; the content type goes first and the caller's extra
    // headers follow.
    headers.prepend({"Content-Type", "application/json"});
    return ScriptedHttpServer::response(status, body, headers, status == 200 ? "OK" : "Status");
}

inline QByteArray loginSuccessBody(bool withAuthData = true) {
    JsonObject data{{"token", kToken.toStdString()}};
    // Without it the key is absent from the data, not present and empty.
    if (withAuthData)
        data["auth_data"] = kAuthData.toStdString();
    return JsonMapping::dumpCompact(
        JsonObject{{"status", "success"}, {"message", "操作成功"}, {"data", data}});
}

inline QByteArray subscribeBody(const QString& baseUrl) {
    JsonObject plan{{"id", 3},
                    {"group_id", 1},
                    {"transfer_enable", 100},
                    {"name", "标准套餐"},
                    {"show", true},
                    {"renew", true},
                    {"created_at", 1700000000},
                    {"updated_at", 1700000001},
                    {"prices", {{"monthly", 1500}, {"yearly", 15000}}},
                    {"sell", 1},
                    {"tags", JsonArray{"hot"}}};
    // The two `transfer_enable` values differ in unit: the plan says 100, while here it is in
    // bytes, 100 × 1024³ = 107374182400, which does not fit in 32 bits.
    JsonObject data{
        {"plan_id", 3},
        {"token", kSubscribeToken.toStdString()},
        {"expired_at", 1893456000},
        {"u", 10},
        {"d", 20},
        {"transfer_enable", 107374182400LL},
        {"email", "user@example.com"},
        {"uuid", kUuid.toStdString()},
        {"plan", plan},
        {"subscribe_url",
         (baseUrl + QStringLiteral("client/subscribe?token=") + kSubscribeToken).toStdString()}};
    return JsonMapping::dumpCompact(
        JsonObject{{"status", "success"}, {"message", "操作成功"}, {"data", data}});
}

// The cloud document that points the client at `server`.
inline QByteArray cloudDocument(const QString& baseUrl) {
    JsonObject o;
    o["baseURL"] = baseUrl.toStdString();
    // Each address is the base plus its own key, as in .../api/v1/paymentURL, so no two are equal
    // and a mixed-up field shows in a comparison.
    for (const char* key : {"baseDYURL", "mainregisterURL", "paymentURL", "telegramurl", "kefuurl",
                            "websiteURL", "ysxyurl", "yhxyurl"}) {
        o[key] = (baseUrl + QString::fromLatin1(key)).toStdString();
    }
    for (const char* key : {"crisptoken", "disabletime", "message"}) {
        o[key] = "x";
    }
    o["banners"] = JsonArray();
    o["code"] = 1;
    return JsonMapping::dumpCompact(o);
}

// Constructing it runs the cloud fetch against its own server, so the stores are ready for use
// afterwards. The server's handler holds `this`; the fixture can be neither copied nor moved,
// which keeps that pointer good.
struct AccountFixture {
    using Reply = std::function<void(const RecordedRequest&, QTcpSocket*)>;

    HttpClient http;  // the cloud configuration's; outlives the program that owns the store
    QTemporaryDir dir;
    ScriptedHttpServer server;
    // Looked up again at every request, so a test may assign another reply at any time after
    // construction.
    Reply login;
    Reply registration;
    Reply subscribe;
    // The core's controller, on the same server (every path that is not the account API's).
    Reply controller;
    std::shared_ptr<MemoryProtectedStorage> storage = std::make_shared<MemoryProtectedStorage>();
    std::shared_ptr<Preferences> preferences;
    // The program's stores, from a container of the fixture's own.
    std::unique_ptr<TestContainer> program;
    // Borrowed from `program`, which owns the stores; they dangle once it is reset.
    GlobalConfigManager* cloud = nullptr;
    Request* request = nullptr;
    AuthManager* auth = nullptr;

    QString apiBase() const { return server.url(QStringLiteral("/api/v1/")); }
    QString settingsFile() const { return dir.filePath(QStringLiteral("preferences.ini")); }

    AccountFixture() {
        login = [](const RecordedRequest&, QTcpSocket* s) {
            s->write(jsonResponse(200, loginSuccessBody()));
        };
        // A copy: replacing `login` later leaves the registration reply as it was.
        registration = login;
        const QString base = apiBase();
        subscribe = [base](const RecordedRequest&, QTcpSocket* s) {
            s->write(jsonResponse(200, subscribeBody(base)));
        };
        // Must be set before the fetch below, which already asks this server for the cloud
        // document. Targets are compared whole, so a known path with a query string added does not
        // match its branch.
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* s) {
            if (r.target == "/vnn-pc.json") {
                s->write(jsonResponse(200, cloudDocument(apiBase())));
            } else if (r.target == "/api/v1/passport/auth/login") {
                login(r, s);
            } else if (r.target == "/api/v1/passport/auth/register") {
                registration(r, s);
            } else if (r.target == "/api/v1/user/getSubscribe") {
                // Paths under /api/ never reach the controller, so an unscripted account call gets
                // the 404 even when a controller is set.
                subscribe(r, s);
            } else if (controller && !r.target.startsWith("/api/")) {
                controller(r, s);
            } else {
                s->write(jsonResponse(404, "{\"message\":\"not found\"}"));
            }
        });

        GlobalConfigManager::Options options;
        options.addresses = {
            {QStringLiteral("主地址"), QUrl(server.url(QStringLiteral("/vnn-pc.json")))}};
        // Inside the temporary folder, so tests share no cached document with each other.
        options.cacheFile = dir.filePath(QStringLiteral("cloud_config_cache.json"));
        auto manager = std::make_unique<GlobalConfigManager>(http, options);
        // Fetched while the fixture still owns the manager; it is moved into the container below,
        // and from then on reached through `cloud`.
        runTask(manager->fetchConfig());

        preferences = std::make_shared<Preferences>(settingsFile(), storage);
        // Written before the container is built, so its stores find a known identifier already
        // cached.
        preferences->setString(QStringLiteral("cached_device_id_V7"), kDeviceId);
        TestContainer::Options stores;
        // The controller shares the account service's server; the handler tells the two apart by
        // path.
        stores.controllerAddress = server.address();
        stores.preferences = preferences;
        stores.cloud = std::move(manager);
        program = std::make_unique<TestContainer>(std::move(stores));
        cloud = program->get<GlobalConfigManager>();
        request = program->get<Request>();
        auth = program->get<AuthManager>();
    }

    // The program goes while the server, `http` and the preferences it uses are all still alive,
    // whatever the order of the members.
    ~AccountFixture() { program.reset(); }

    // In the order the server recorded them; the target must match exactly, query string included.
    QList<RecordedRequest> requestsTo(const QByteArray& target) const {
        QList<RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (r.target == target)
                out.append(r);
        }
        return out;
    }

    // A fresh store on the same files, as after a restart.
    std::unique_ptr<AuthManager> restarted(
        std::shared_ptr<ProtectedStorage> storageAfter = nullptr) {
        // With no argument the same in-memory storage is used again, so protected values survive
        // the restart; passing another one models a start where they are gone or unreadable.
        auto prefs =
            std::make_shared<Preferences>(settingsFile(), storageAfter ? storageAfter : storage);
        // Still uses the running program's Request, so the returned store must not be used after
        // the fixture is gone.
        return std::make_unique<AuthManager>(request, prefs);
    }
};

}  // namespace testsupport
