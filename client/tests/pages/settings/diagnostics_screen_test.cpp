// "导出诊断信息" on the settings screen over the real core and the local development service:
// the row opens the save dialog at a dated name, and the bundle written holds the summary, the
// core's /configs, the settings files and the logs of this run and the last, with none of the
// test account's secrets (password, token, credential, e-mail, subscription token), the core's
// secret or a listener's password anywhere in it.
#include "app/app_module.h"
#include "app/bean/profile_url_bean.h"
#include "app/pages/settings/settings_page.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/diagnostics_bundle.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "app/source/run_log.h"
#include "app/utils/console.h"
#include "app/utils/version_compare.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <private/qzipreader_p.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUuid>

using namespace std::chrono_literals;
using screentest::LocalService;
using screentest::Screen;
using testsupport::runTask;
using testsupport::spinUntil;

namespace {

const QString kPassword = QStringLiteral("Diag-Passw0rd-9q");
const QString kCoreSecret = QStringLiteral("core-secret-7f3a91");
const QString kListenerPassword = QStringLiteral("listener-pass-51c2");

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service.base().isEmpty()) << service.errors().toStdString();
        auto options = screentest::onRunningCore();
        GlobalConfigManager::Options cloudOptions;
        cloudOptions.addresses = {
            {QStringLiteral("本地"), QUrl(service.base() + QStringLiteral("/vnn-pc.json"))}};
        cloudOptions.cacheFile =
            screentest::runningCore().home + QStringLiteral("/cloud_config_cache.json");
        options.cloud = std::make_unique<GlobalConfigManager>(http, cloudOptions);
        ASSERT_TRUE(runTask(options.cloud->fetchConfig()));
        screen = std::make_unique<Screen>(std::move(options));
        home = screentest::runningCore().home;
    }

    HttpClient http;  // the cloud configuration's; outlives the program
    LocalService service;
    std::unique_ptr<Screen> screen;
    QString home;
};

TEST_F(Diagnostics, TheBundleHoldsWhatSupportNeedsAndNoSecretOfTheAccount) {
    // The last run left a log behind, much longer than an entry may be.
    RunLog* runLog = screen->get<RunLog>();
    QDir().mkpath(runLog->dir());
    QByteArray previous = "2024-05-01 08:00:00.000 上一次运行的第一行\n";
    while (previous.size() < DiagnosticsBundle::kEntryLimit + 100000) {
        previous += "2024-05-01 08:00:01.000 上一次运行的一行日志\n";
    }
    previous += "2024-05-01 08:00:02.000 上一次运行的最后一行\n";
    writeFile(runLog->dir() + QStringLiteral("/orvane.log"), previous);
    runLog->start();
    screen->get<LogsSubscription>()->startSubLogs();

    // The account, signed in, with its subscription imported as a profile.
    const QString email = QStringLiteral("diag-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    auto* auth = screen->get<AuthManager>();
    runTask(auth->registerUser(email, kPassword));
    ASSERT_TRUE(auth->isLoggedIn());
    runTask(auth->fetchSubscribeInfo());
    ASSERT_NE(auth->subscribeData(), nullptr);
    const QString subscription = auth->subscribeData()->subscribeUrl;
    const QString subscriptionToken =
        QUrlQuery(QUrl(subscription)).queryItemValue(QStringLiteral("token"));
    ASSERT_FALSE(subscriptionToken.isEmpty()) << subscription.toStdString();
    auto* app = screen->get<AppConfig>();
    app->setSaveDelay(10ms);
    runTask(app->init());
    ProfileURL profile = ProfileURL::emptyBean();
    profile.url = subscription;
    profile.name = QStringLiteral("用户订阅");
    const ProfileURL added =
        runTask(screen->get<Request>()->getSubscribe(profile, app->profilesDir()));
    LumoraConfigChanges changes;
    changes.profiles = ProfileList{std::make_shared<ProfileURL>(added)};
    app->setState(changes);
    ASSERT_TRUE(spinUntil([&] {
        return readFile(home + QStringLiteral("/lumora.json")).contains(subscriptionToken.toUtf8());
    }));

    // Secrets where they might leak: an older installation's plain token, a listener's
    // credentials and the core's secret in config.yaml, and a careless log line.
    auto preferences = screen->get<AppEnvironment>()->preferences();
    preferences->setString(QStringLiteral("login_token"), auth->loginToken());
    QByteArray yaml = readFile(home + QStringLiteral("/config.yaml"));
    const QByteArray originalYaml = yaml;
    yaml += "secret: " + kCoreSecret.toUtf8() +
            "\nauthentication:\n  - \"user:" + kListenerPassword.toUtf8() + "\"\n";
    writeFile(home + QStringLiteral("/config.yaml"), yaml);
    consoleLine(QStringLiteral("调试: token=") + auth->loginToken() +
                QStringLiteral(" Authorization: ") + auth->loginAuthData() +
                QStringLiteral(" 订阅 ") + subscription + QStringLiteral(" password=") + kPassword +
                QStringLiteral(" 邮箱 ") + email);

    // The row opens the save dialog at a dated name.
    ASSERT_TRUE(
        screen->open(QStringLiteral("/tab/settings/"), QStringLiteral("settingsPage"), 900, 1000));
    auto* row = screen->find<QQuickItem>(QStringLiteral("row-导出诊断信息"));
    ASSERT_NE(row, nullptr);
    Screen::press(row);  // below the fold of the window: pressed as a screen reader would
    QObject* dialog = screen->find(QStringLiteral("diagnosticsDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(spinUntil([&] { return dialog->property("visible").toBool(); }));
    const QString suggested = dialog->property("selectedFile").toUrl().fileName();
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("orvane-diagnostics-")) &&
                suggested.endsWith(QStringLiteral(".zip")))
        << suggested.toStdString();
    QMetaObject::invokeMethod(dialog, "close");

    QTemporaryDir target;
    const QString path = target.filePath(suggested);
    auto* state = screen->find<SettingsPageState>(QStringLiteral("pageState"));
    ASSERT_NE(state, nullptr);
    state->exportDiagnostics(QUrl::fromLocalFile(path));
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("诊断信息已导出: ") + path, 30000))
        << screen->snacks().join(QLatin1Char('|')).toStdString();
    writeFile(home + QStringLiteral("/config.yaml"), originalYaml);

    QZipReader zip(path);
    ASSERT_EQ(zip.status(), QZipReader::NoError);
    QHash<QString, QByteArray> entries;
    for (const QZipReader::FileInfo& info : zip.fileInfoList()) {
        entries.insert(info.filePath, zip.fileData(info.filePath));
    }
    for (const char* name :
         {"summary.txt", "core/configs.json", "settings/config.yaml", "settings/lumora.json",
          "settings/preferences.ini", "logs/orvane.log", "logs/orvane.previous.log"}) {
        EXPECT_TRUE(entries.contains(QString::fromLatin1(name)))
            << name << " missing; have " << QStringList(entries.keys()).join(' ').toStdString();
    }

    // No secret of the account, the core or its listeners, in any spelling, anywhere.
    QStringList secrets{kPassword,         auth->loginToken(), auth->loginAuthData(), email,
                        subscriptionToken, kCoreSecret,        kListenerPassword};
    secrets << QString::fromLatin1(QUrl::toPercentEncoding(email))
            << QString::fromLatin1(QUrl::toPercentEncoding(subscriptionToken));
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QString text = QString::fromUtf8(it.value());
        for (const QString& secret : secrets) {
            ASSERT_FALSE(secret.isEmpty());
            EXPECT_FALSE(text.contains(secret, Qt::CaseInsensitive))
                << it.key().toStdString() << " holds " << secret.toStdString();
        }
    }

    const QString summary = QString::fromUtf8(entries.value(QStringLiteral("summary.txt")));
    EXPECT_TRUE(summary.contains(QStringLiteral("程序版本: ") + ownVersion()))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("系统: "))) << summary.toStdString();
    EXPECT_FALSE(summary.contains(QStringLiteral("核心版本: 不可用"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("代理组数量: "))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("TUN 已开启: 否"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("已登录: 是"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("配置文件数量: 1"))) << summary.toStdString();
    // The masked places still say what they were; the core's lines are there once each.
    const QString core = QString::fromUtf8(entries.value(QStringLiteral("logs/core.log")));
    EXPECT_EQ(core.count(QStringLiteral("loaded profile")), 1) << core.toStdString();
    const QString log = QString::fromUtf8(entries.value(QStringLiteral("logs/orvane.log")));
    EXPECT_TRUE(log.contains(QStringLiteral("调试: token=****"))) << log.toStdString();
    const QString lumora = QString::fromUtf8(entries.value(QStringLiteral("settings/lumora.json")));
    EXPECT_TRUE(lumora.contains(QUrl(subscription).host())) << lumora.toStdString();
    EXPECT_TRUE(lumora.contains(QStringLiteral("?****"))) << lumora.toStdString();
    const QString config = QString::fromUtf8(entries.value(QStringLiteral("settings/config.yaml")));
    EXPECT_TRUE(config.contains(QStringLiteral("secret: \"****\"")) ||
                config.contains(QStringLiteral("secret: ****")))
        << config.toStdString();
    // The previous run's log keeps its end, bounded.
    const QByteArray last = entries.value(QStringLiteral("logs/orvane.previous.log"));
    EXPECT_LE(last.size(), DiagnosticsBundle::kEntryLimit + 200);
    EXPECT_TRUE(last.contains("上一次运行的最后一行"));
    EXPECT_FALSE(last.contains("上一次运行的第一行"));
    EXPECT_LT(QFileInfo(path).size(), 4 * 1024 * 1024);
}

}  // namespace
