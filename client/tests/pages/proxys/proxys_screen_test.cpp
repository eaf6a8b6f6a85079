// Screen tests of the proxies screen (Qt Quick Test): tst_*.qml next to this file open the real
// page through the router against the real core, with nodes on loopback.
#include "proxys_screen_fixture.h"

#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/request.h"
#include "proxy_peer.h"
#include "run_task.h"
#include "running_core.h"
#include "test_container.h"

#include <QtQuickTest/quicktest.h>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickStyle>

using namespace std::chrono_literals;

ProxysScreenFixture::ProxysScreenFixture() = default;
ProxysScreenFixture::~ProxysScreenFixture() = default;

// Qt Quick Test calls this once, before it creates the first QML engine. It starts the core first
// because the container takes the controller's address, then the three peers because the
// configuration takes an address from one of them.
void ProxysScreenFixture::applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const auto& core = testsupport::startCore(QStringLiteral(CLASH_LIBRARY_PATH));
    _fast = std::make_unique<testsupport::ProxyPeer>();
    _medium = std::make_unique<testsupport::ProxyPeer>();
    _medium->setHold(450ms);  // amber
    _slow = std::make_unique<testsupport::ProxyPeer>();
    _slow->setHold(900ms);  // red

    testsupport::TestContainer::Options options;
    options.controllerAddress = core.controllerAddress;
    _program = std::make_unique<testsupport::TestContainer>(std::move(options));
    LumoraConfigChanges url;
    // The delay test asks for an address served by the fast peer itself, so measuring a node needs
    // no host outside loopback.
    url.delayTestUrl = _fast->testUrl();
    _program->get<AppConfig>()->setState(url);

    Router* router = _program->get<Router>();
    const QString pages = QStringLiteral("qrc:/Orvane/app/pages/");
    const QUrl stub(QStringLiteral("qrc:/proxystest/StubPage.qml"));
    // Only the proxies page is real. The start page, the frame and the home page are stubs, so a
    // failure points at the screen under test and not at its surroundings.
    router->setPageSources({
        {QStringLiteral("InitPage"), stub},
        {QStringLiteral("IndexDesktopPage"), QUrl(QStringLiteral("qrc:/proxystest/ShellStub.qml"))},
        {QStringLiteral("HomePage"), stub},
        {QStringLiteral("ProxysPage"), QUrl(pages + QStringLiteral("proxys/ProxysPage.qml"))},
    });
    router->start(QStringLiteral("/"));

    ProxysScreenFixture* self = this;
    qmlRegisterSingletonType<ProxysScreenFixture>(
        "OrvaneTest", 1, 0, "Fixture", [self](QQmlEngine*, QJSEngine*) -> QObject* {
            // An object returned from a singleton callback belongs to the QML engine by default
            // and would be deleted with it. The test framework owns the fixture and uses it across
            // engines, so C++ has to keep it.
            QQmlEngine::setObjectOwnership(self, QQmlEngine::CppOwnership);
            return self;
        });
}

// Runs for each engine the framework creates, one per tst_*.qml file, so every one of them is
// attached to the same container and sees the state left by the file before it.
void ProxysScreenFixture::qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    _program->container().attachTo(*engine);
}

void ProxysScreenFixture::cleanupTestCase() {
    _program.reset();
}

// "none" gives a profile with one node and no groups; every other value gives the full set. The
// value also becomes the file name, so "none" is written as none.yaml.
void ProxysScreenFixture::loadProfile(const QString& which) {
    QByteArray yaml = "proxies:\n";
    if (which == QLatin1String("none")) {
        yaml += testsupport::httpProxy(QStringLiteral("香港 01"), _fast->port());
        yaml += "rules:\n  - MATCH,DIRECT\n";
    } else {
        yaml += testsupport::httpProxy(QStringLiteral("香港 01"), _fast->port());
        yaml += testsupport::httpProxy(QStringLiteral("日本 02"), _medium->port());
        yaml += testsupport::httpProxy(QStringLiteral("美国 03"), _slow->port());
        // No peer of this fixture stands behind this port, unlike the other nodes.
        yaml += testsupport::httpProxy(QStringLiteral("失联 04"), testsupport::closedPort());
        yaml += testsupport::httpProxy(QStringLiteral("新加坡 05"), _fast->port());
        QByteArray spare;
        for (int i = 1; i <= 30; ++i) {
            // Pads the number to two digits: i = 7 gives "备用 07". Each entry added to spare starts
            // with a comma, so the list can follow the first member of Long directly, which makes
            // 31 members.
            const QString name = QStringLiteral("备用 %1").arg(i, 2, 10, QLatin1Char('0'));
            yaml += testsupport::httpProxy(name, _fast->port());
            spare += ", \"" + name.toUtf8() + "\"";
        }
        yaml +=
            "proxy-groups:\n"
            "  - {name: Proxy, type: select, proxies: [自动选择, 香港 01, 日本 02, 美国 03, 失联 "
            "04, "
            "新加坡 05, DIRECT]}\n"
            "  - {name: Auto, type: select, proxies: [日本 02, 香港 01]}\n"
            "  - {name: Long, type: select, proxies: [新加坡 05" +
            spare +
            "]}\n"
            "  - {name: 自动选择, type: url-test, proxies: [香港 01, 日本 02], interval: 0, url: "
            "\"" +
            _fast->testUrl().toUtf8() +
            "\"}\n"
            "rules:\n  - MATCH,Proxy\n";
    }
    testsupport::loadProfile(*_program->get<Request>(), which + QStringLiteral(".yaml"), yaml);
}

// Asks the core and not the page, so a test can tell whether a choice really arrived. The result
// is empty when the name is unknown or belongs to a single node.
QString ProxysScreenFixture::coreNow(const QString& group) {
    const Proxies listing = testsupport::runTask(_program->get<Request>()->getProxies());
    const ProxyEntry* entry = listing.proxies.find(group);
    const Group* found = entry ? std::get_if<Group>(entry) : nullptr;
    return found ? found->now : QString();
}

QString ProxysScreenFixture::screenshotPath() const {
    const QString dir = qEnvironmentVariable("ORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) {
        return {};
    }
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("proxies.png"));
}

bool ProxysScreenFixture::fileExists(const QString& path) const {
    // An empty file counts as missing.
    return QFileInfo(path).isFile() && QFileInfo(path).size() > 0;
}

QUICK_TEST_MAIN_WITH_SETUP(client_proxys_screens, ProxysScreenFixture)
