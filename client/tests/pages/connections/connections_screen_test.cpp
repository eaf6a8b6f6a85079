// Screen test of the connections screen (Qt Quick Test, tst_connections_page.qml) against the
// real core: curl fetches through the core's mixed port from a slow loopback origin, and the
// test reads and presses what a user sees.
#include "app/source/request.h"
#include "app/utils/clash_custom_messages.h"
#include "core_traffic.h"
#include "test_container.h"

#include <QtQuickTest/quicktest.h>
#include <QDir>
#include <QQmlEngine>
#include <QQuickStyle>

#include <memory>

// Starts a real core and a client program connected to its controller, then hands both to the QML
// test. The core must come first, because its controller address goes into the program's options,
// and the profile is loaded through the program's own Request. QML reaches the traffic helper as
// the Traffic singleton and the program through the container attached to each engine.
class ConnectionsScreenSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                        std::make_shared<ClashCustomMessages>());
        // Made before CoreTraffic, which is given this folder.
        QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_DIR));
        _traffic = std::make_unique<testsupport::CoreTraffic>(
            QStringLiteral(CLASH_LIBRARY_PATH), QStringLiteral(ORVANE_SCREENSHOT_DIR));
        testsupport::TestContainer::Options options;
        options.controllerAddress = _traffic->controllerAddress();
        _program = std::make_unique<testsupport::TestContainer>(std::move(options));
        _traffic->loadProfile(*_program->get<Request>());

        testsupport::CoreTraffic* traffic = _traffic.get();
        qmlRegisterSingletonType<testsupport::CoreTraffic>(
            "OrvaneTest", 1, 0, "Traffic", [traffic](QQmlEngine*, QJSEngine*) -> QObject* {
                // _traffic keeps ownership; otherwise an engine would delete the helper on its way
                // out.
                QQmlEngine::setObjectOwnership(traffic, QQmlEngine::CppOwnership);
                return traffic;
            });
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        _program->container().attachTo(*engine);
    }

    void cleanupTestCase() {
        // Clients stop before the program goes; the core helper itself lives until this object is
        // destroyed.
        _traffic->stopClients();
        _program.reset();
    }

private:
    std::unique_ptr<testsupport::CoreTraffic> _traffic;
    std::unique_ptr<testsupport::TestContainer> _program;
};

QUICK_TEST_MAIN_WITH_SETUP(client_connections_screen, ConnectionsScreenSetup)

#include "connections_screen_test.moc"
