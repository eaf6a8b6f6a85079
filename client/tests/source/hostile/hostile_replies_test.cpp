// The client against a broken or hostile service: one table of hostile replies (an oversized
// body, a declared length lying both ways, an endless drip, endless headers, deep nesting, wrong
// types, text that is not UTF-8, an HTML page, a redirect loop) against every call the client
// makes to the service (the cloud configuration, sign-in, registration, the user's subscription
// record, a subscription update, the Country.mmdb download, the release lookup). Every call of a
// row runs at once against one server on a thread of its own; each must end with a Chinese error
// within its deadline, change no file, keep the process's memory bounded and leave the event loop
// answering. The figures (peak memory, the longest pause of the event loop, each call's time) are
// printed. The subscription's check is the real core's.
#include "hostile_replies.h"
#include "../account/account_fixture.h"
#include "app/bean/cloud_config_bean.h"
#include "app/exceptions/error_text.h"
#include "app/pages/profiles/profile_guard.h"
#include "app/platform/preferences.h"
#include "app/source/auth_manager.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr qint64 MB = 1024 * 1024;
const QString kDeviceKey = QStringLiteral("cached_device_id_V7");

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// One flow-style line: cut anywhere, it no longer reads.
const QByteArray kProfile =
    "{proxy-groups: [{name: Proxy, type: select, proxies: [DIRECT]}], rules: [MATCH,Proxy]}\n";

// The good answer of each target of the service.
GoodReply goodFor(const QByteArray& target) {
    if (target.startsWith("/sub")) {
        return {kProfile, "text/yaml", BodyFormat::yaml};
    }
    if (target.startsWith("/mmdb")) {
        return {QByteArray(4096, '\x5a'), "application/octet-stream", BodyFormat::binary};
    }
    if (target.endsWith("/releases/latest")) {
        return {R"({"tag_name":"v9.9.9"})", "application/json", BodyFormat::json};
    }
    if (target.endsWith("/user/getSubscribe")) {
        return {R"({"status":"success","message":"ok","data":{"token":"t","u":1,"d":2,)"
                R"("email":"a@b.c","uuid":"u","subscribe_url":"http://h/s"}})",
                "application/json", BodyFormat::json};
    }
    if (target.contains("/passport/auth/")) {
        return {R"({"status":"success","message":"ok","data":{"token":"t","auth_data":"a"}})",
                "application/json", BodyFormat::json};
    }
    return {cloudDocument(QStringLiteral("https://api.good.test/api/v1/")), "application/json",
            BodyFormat::json};
}

bool hasChinese(const QString& text) {
    static const QRegularExpression han(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    return han.match(text).hasMatch();
}

struct Outcome {
    bool done = false;
    bool failed = false;
    QString text;  // what the user or the console is told
    qint64 ms = 0;
    QStringList broken;  // invariants that did not hold afterwards
};

class Env;

struct Call {
    const char* name;
    bool readsContent;                // tells a spoiled body from a good one
    std::chrono::milliseconds bound;  // the call's deadline
    std::function<QCoro::Task<>(Env&, Outcome&)> run;
};

// Everything the calls share: the client's HTTP client and Request, the stores, and a hostile
// server per part of the service (the account API's calls share one, as they share a host), so
// that no call waits for another's connection.
class Env {
public:
    explicit Env(Hostile kind)
        : kind(kind),
          request(http, screentest::runningCore().address,
                  QUrl(server("account").url(QStringLiteral("/api/v1/")))) {
        home = screentest::runningCore().home + QStringLiteral("/hostile-") +
               QString::number(QCoreApplication::applicationPid());
        QDir(home).removeRecursively();
        // The account API is the hostile server's, as a good cloud configuration said.
        writeFile(home + QStringLiteral("/account_cloud.json"),
                  cloudDocument(server("account").url(QStringLiteral("/api/v1/"))));
        GlobalConfigManager::Options accountOptions;
        accountOptions.addresses = {};
        accountOptions.cacheFile = home + QStringLiteral("/account_cloud.json");
        accountCloud = std::make_unique<GlobalConfigManager>(http, accountOptions);
        runTask(accountCloud->init());
        request.setCloudConfig(accountCloud.get());

        preferences =
            std::make_shared<Preferences>(home + QStringLiteral("/preferences.ini"), nullptr);
        preferences->setString(kDeviceKey, QString(64, QLatin1Char('D')));
        auth = std::make_unique<AuthManager>(&request, preferences);
    }

    ThreadedHttpServer& server(const std::string& part) {
        auto& slot = servers[part];
        if (!slot) {
            slot = std::make_unique<ThreadedHttpServer>(hostileHandler(kind, goodFor));
        }
        return *slot;
    }

    Hostile kind;
    std::map<std::string, std::unique_ptr<ThreadedHttpServer>> servers;
    HttpClient http;
    Request request;
    QString home;
    std::unique_ptr<GlobalConfigManager> accountCloud;
    std::shared_ptr<Preferences> preferences;
    std::unique_ptr<AuthManager> auth;
};

QString textOf(const std::exception_ptr& error) {
    return errorMessage(error, QStringLiteral("未知异常"));
}

QCoro::Task<> cloudCall(Env& env, Outcome& out) {
    const QString cache = env.home + QStringLiteral("/cloud_config_cache.json");
    const QByteArray cached = cloudDocument(QStringLiteral("https://cached.good.test/api/v1/"));
    writeFile(cache, cached);
    GlobalConfigManager::Options options;
    options.addresses = {
        {QStringLiteral("主地址"), QUrl(env.server("cloud").url(QStringLiteral("/vnn-pc.json")))}};
    options.cacheFile = cache;
    GlobalConfigManager manager(env.http, options);
    co_await manager.init();  // the cache, then the fetch (which may outlast the 8 s wait)
    while (manager.isLoading()) {
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(50);
        co_await qCoro(&wait, &QTimer::timeout);
    }
    out.failed = manager.errorMessage().has_value();
    out.text = manager.errorMessageText();
    if (readFile(cache) != cached) {
        out.broken << QStringLiteral("the cache changed");
    }
    if (manager.baseApiUrl() != QStringLiteral("https://cached.good.test/api/v1/")) {
        out.broken << QStringLiteral("the cached configuration is no longer in use");
    }
}

QCoro::Task<> signInCall(Env& env, Outcome& out, bool registration) {
    try {
        if (registration) {
            co_await env.auth->registerUser(QStringLiteral("user@example.com"),
                                            QStringLiteral("secret"));
        } else {
            co_await env.auth->login(QStringLiteral("user@example.com"), QStringLiteral("secret"));
        }
    } catch (...) {
        out.failed = true;
        out.text = textOf(std::current_exception());
    }
    if (env.auth->isLoggedIn() ||
        env.preferences->getBool(QStringLiteral("login_state")).value_or(false)) {
        out.broken << QStringLiteral("signed in");
    }
}

QCoro::Task<> userSubscriptionCall(Env& env, Outcome& out) {
    try {
        co_await env.request.getUserSubscribe(QStringLiteral("credential"));
    } catch (...) {
        out.failed = true;
        out.text = textOf(std::current_exception());
    }
}

QCoro::Task<> subscriptionCall(Env& env, Outcome& out) {
    const QString dir = env.home + QStringLiteral("/profiles");
    const QString own = QStringLiteral("1700000000000.yaml");
    writeFile(QDir(dir).filePath(own), kProfile);
    ProfileURL profile = ProfileURL::emptyBean();
    profile.url = env.server("subscription").url(QStringLiteral("/sub?token=t"));
    profile.file = own;
    try {
        co_await ProfileGuard::downloadChecked(env.request, profile, dir, {}, own);
    } catch (...) {
        out.failed = true;
        out.text = textOf(std::current_exception());
    }
    if (readFile(QDir(dir).filePath(own)) != kProfile) {
        out.broken << QStringLiteral("the profile's own file changed");
    }
    if (QDir(dir).entryList(QDir::Files | QDir::Hidden) != QStringList{own}) {
        out.broken << QStringLiteral("other files in the profiles folder: ") +
                          QDir(dir).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' '));
    }
}

QCoro::Task<> mmdbCall(Env& env, Outcome& out) {
    const QString path = env.home + QStringLiteral("/Country.mmdb");
    const QByteArray before(100000, '\x33');
    writeFile(path, before);
    try {
        co_await env.request.downFile(path,
                                      env.server("mmdb").url(QStringLiteral("/mmdb/Country.mmdb")));
    } catch (...) {
        out.failed = true;
        out.text = textOf(std::current_exception());
    }
    if (readFile(path) != before) {
        out.broken << QStringLiteral("Country.mmdb changed");
    }
    if (QDir(env.home).entryList({QStringLiteral("Country.mmdb*")}, QDir::Files | QDir::Hidden) !=
        QStringList{QStringLiteral("Country.mmdb")}) {
        out.broken << QStringLiteral("a partial download was left");
    }
}

QCoro::Task<> releaseCall(Env& env, Outcome& out) {
    try {
        co_await env.request.latest(
            env.server("release").url(QStringLiteral("/api/v1/releases/latest")));
    } catch (...) {
        out.failed = true;
        out.text = textOf(std::current_exception());
    }
}

const QList<Call>& calls() {
    static const QList<Call> table{
        {"cloud configuration", true, 10s, cloudCall},
        {"sign-in", true, 20s, [](Env& e, Outcome& o) { return signInCall(e, o, false); }},
        {"registration", true, 20s, [](Env& e, Outcome& o) { return signInCall(e, o, true); }},
        {"user subscription", true, 20s, userSubscriptionCall},
        // A stall ends a download: under HttpLimits::stallBytes within HttpLimits::stallWindow.
        {"subscription update", true, 30s, subscriptionCall},
        {"Country.mmdb download", false, 30s, mmdbCall},
        {"release lookup", true, 20s, releaseCall},
    };
    return table;
}

QCoro::Task<> timed(const Call& call, Env& env, Outcome& out) {
    QElapsedTimer clock;
    clock.start();
    co_await call.run(env, out);
    out.ms = clock.elapsed();
    out.done = true;
}

class HostileReplies : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileReplies, EveryCallEndsWithItsErrorAndChangesNothing) {
    const HostileCase& row = GetParam();
    screentest::runningCore();  // loaded before the figures are taken
    Env env(row.kind);

    QList<const Call*> running;
    for (const Call& call : calls()) {
        if (call.readsContent || !row.spoilsContent) {
            running.append(&call);
        }
    }
    QList<Outcome> outcomes(running.size());

    // The event loop's longest pause while the calls run.
    qint64 longestPause = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestPause = std::max(longestPause, sinceTick.restart()); });
    ticker.start(10);

    resetPeakMemory();
    const qint64 startMemory = currentMemory();
    std::vector<QCoro::Task<>> tasks;
    for (qsizetype i = 0; i < running.size(); ++i) {
        tasks.push_back(timed(*running[i], env, outcomes[i]));
    }
    const bool allDone = spinUntil(
        [&] {
            return std::all_of(outcomes.begin(), outcomes.end(),
                               [](const Outcome& o) { return o.done; });
        },
        90s);
    ticker.stop();
    const qint64 peak = peakMemory();

    std::printf("[%s] memory at start %lld MB, peak %lld MB; longest event-loop pause %lld ms\n",
                row.name, static_cast<long long>(startMemory / MB),
                static_cast<long long>(peak / MB), static_cast<long long>(longestPause));
    for (qsizetype i = 0; i < running.size(); ++i) {
        const Outcome& o = outcomes[i];
        std::printf("  %-22s %6lld ms  %s\n", running[i]->name, static_cast<long long>(o.ms),
                    o.text.toUtf8().constData());
    }
    std::fflush(stdout);

    ASSERT_TRUE(allDone);
    for (qsizetype i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(running[i]->name);
        const Outcome& o = outcomes[i];
        EXPECT_TRUE(o.failed) << "accepted a hostile reply";
        EXPECT_TRUE(hasChinese(o.text)) << o.text.toStdString();
        // A deadline holds however the server behaves; the margin is for a loaded machine.
        EXPECT_LT(o.ms, (running[i]->bound + 15s).count());
        EXPECT_TRUE(o.broken.isEmpty()) << o.broken.join(QStringLiteral("; ")).toStdString();
        if (row.kind == Hostile::oversizedDeclared || row.kind == Hostile::oversizedUndeclared) {
            EXPECT_TRUE(o.text.contains(QStringLiteral("响应过大"))) << o.text.toStdString();
        }
    }
    // Seven calls were offered 200 MB each: what the process holds stays far below.
    EXPECT_LT(peak - startMemory, 200 * MB);
    // The event loop went on while the calls ran (a frozen window would stop it for seconds).
    EXPECT_LT(longestPause, 2000);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileReplies, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
