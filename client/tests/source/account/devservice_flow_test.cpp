// The client's account path against the real local development service: the cloud document,
// registration, sign-in, the subscription, and its download as a profile.
#include "account_fixture.h"
#include "app/bean/profile_url_bean.h"
#include "app/exceptions/message_exception.h"
#include "console_capture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <fstream>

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

// orvane-devservice on a free port, with its data in a temporary folder.
class DevService {
public:
    explicit DevService(const QString& dataDir) {
        std::ifstream in(ORVANE_DEVSERVICE_CONFIG);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        Json config = JsonMapping::parse(text);
        config.as_object()["data_dir"] = JsonMapping::writeText(dataDir + QStringLiteral("/data"));
        const QString configFile = dataDir + QStringLiteral("/devservice.json");
        std::ofstream(configFile.toStdString()) << JsonMapping::dumpIndented(config).toStdString();
        _process.setProgram(QStringLiteral(ORVANE_DEVSERVICE_EXE));
        _process.setArguments({QStringLiteral("--config"), configFile, QStringLiteral("--port"),
                               QStringLiteral("0")});
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start();
        spinUntil(
            [this] {
                _output += _process.readAllStandardOutput();
                return (_output.contains("devservice listening on ") && _output.contains('\n')) ||
                       _process.state() == QProcess::NotRunning;
            },
            30s);
        const qsizetype at = _output.indexOf("devservice listening on ");
        if (at >= 0) {
            const qsizetype end = _output.indexOf('\n', at);
            _base = QString::fromUtf8(_output.mid(at + 24, end - at - 24)).trimmed();
        }
    }
    ~DevService() {
        _process.terminate();
        if (!_process.waitForFinished(5000))
            _process.kill();
    }
    QString base() const { return _base; }
    QString errors() { return QString::fromUtf8(_process.readAllStandardError()); }

private:
    QProcess _process;
    QByteArray _output;
    QString _base;
};

}  // namespace

TEST(DevServiceFlow, RegisterSignInSubscribeAndDownload) {
    QTemporaryDir dir;
    DevService service(dir.path());
    ASSERT_FALSE(service.base().isEmpty()) << service.errors().toStdString();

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
