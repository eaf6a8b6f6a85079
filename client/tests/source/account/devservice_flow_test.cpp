// The client's account path against the real local development service: the cloud document,
// registration, sign-in, the subscription, and its download as a profile.
#include "account_fixture.h"
#include "app/bean/profile_url_bean.h"
#include "app/exceptions/message_exception.h"
#include "console_capture.h"
#include "dev_service.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <QDir>
#include <QFile>
#include <QTcpServer>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

QUrl refusedUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/vnn-pc.json").arg(port));
}

}  // namespace

TEST(DevServiceFlow, RegisterSignInSubscribeAndDownload) {
    QTemporaryDir dir;
    // On a free port, as configured (the cloud document offers its update).
    DevService::Options anyPort;
    anyPort.port = 0;
    anyPort.updateVersion.reset();
    DevService service(QStringLiteral(ORVANE_DEVSERVICE_EXE), QStringLiteral(ORVANE_SOURCE_DIR),
                       anyPort);
    const QString started = service.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    GlobalConfigManager::Options options;
    options.addresses = {
        {QStringLiteral("主地址"), QUrl(service.base() + QStringLiteral("/vnn-pc.json"))},
        {QStringLiteral("备用地址1"), refusedUrl()},
        {QStringLiteral("备用地址2"), refusedUrl()},
        {QStringLiteral("备用地址3"), refusedUrl()}};
    options.cacheFile = dir.filePath(QStringLiteral("cloud_config_cache.json"));
    // Start-up's order: the cloud configuration is initialised, then handed to the program's
    // container, whose stores are used from then on.
    HttpClient http;  // outlives the program, which owns the store built on it
    auto cloud = std::make_unique<GlobalConfigManager>(http, options);
    runTask(cloud->init());
    ASSERT_EQ(cloud->baseApiUrl(), service.base() + QStringLiteral("/api/v1/"));

    auto storage = std::make_shared<MemoryProtectedStorage>();
    auto preferences =
        std::make_shared<Preferences>(dir.filePath(QStringLiteral("preferences.ini")), storage);
    TestContainer::Options stores;
    stores.preferences = preferences;
    stores.cloud = std::move(cloud);
    TestContainer program(std::move(stores));
    Request& request = *program.get<Request>();
    AuthManager& auth = *program.get<AuthManager>();
    ConsoleCapture console;

    const QString email = QStringLiteral("flow@example.com");
    runTask(auth.registerUser(email, kPassword), 60s);
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.loginEmail(), email);
    EXPECT_FALSE(auth.loginAuthData().isEmpty());
    const QString deviceId =
        preferences->getString(QStringLiteral("cached_device_id_V7")).value_or(QString());
    EXPECT_EQ(deviceId.size(), 64);

    runTask(auth.logout());
    EXPECT_FALSE(auth.isLoggedIn());

    // A wrong password: the service's own message, shown as it is.
    try {
        runTask(auth.login(email, QStringLiteral("wrong-password")), 60s);
        ADD_FAILURE() << "a wrong password signed in";
    } catch (const MessageException& e) {
        EXPECT_FALSE(e.message().isEmpty());
        EXPECT_FALSE(e.message().startsWith(QStringLiteral("登录失败：")))
            << e.message().toStdString();
    }
    EXPECT_FALSE(auth.isLoggedIn());

    runTask(auth.login(email, kPassword), 60s);
    ASSERT_TRUE(auth.isLoggedIn());
    runTask(auth.fetchSubscribeInfo());
    ASSERT_TRUE(auth.hasSubscribeData());
    EXPECT_EQ(auth.subscribeData()->email, email);
    EXPECT_TRUE(auth.subscribeUrl().startsWith(service.base()))
        << auth.subscribeUrl().toStdString();

    // The subscription becomes a profile file.
    ProfileURL profile;
    profile.url = auth.subscribeUrl();
    const QString profiles = dir.filePath(QStringLiteral("profiles"));
    const ProfileURL downloaded = runTask(request.getSubscribe(profile, profiles));
    EXPECT_FALSE(downloaded.name.isEmpty());
    EXPECT_TRUE(downloaded.userinfo.has_value());
    const YAML::Node yaml = YAML::LoadFile(QDir(profiles).filePath(downloaded.file).toStdString());
    EXPECT_TRUE(yaml["proxy-groups"].IsSequence());
    EXPECT_TRUE(yaml["rules"].IsSequence());

    // Nothing secret on the console.
    const QString all = console.text();
    EXPECT_FALSE(all.contains(kPassword));
    EXPECT_FALSE(all.contains(auth.loginAuthData()));
    EXPECT_FALSE(all.contains(auth.loginToken()));
    EXPECT_FALSE(all.contains(auth.subscribeData()->token));
}
