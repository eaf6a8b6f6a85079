// Screen test of the log screen (Qt Quick Test, tst_logs_page.qml): the real page and log
// stream store over a loopback stand-in for the core's log stream.
#include "app/source/logs_subscription.h"
#include "log_server.h"
#include "test_container.h"

#include <QtQuickTest/quicktest.h>
#include <QDir>
#include <QQmlEngine>
#include <QQuickStyle>

#include <memory>

// Qt Quick Test calls these slots by name: applicationAvailable before an engine exists, then
// qmlEngineAvailable for the engine, and cleanupTestCase at the end.
class LogsScreenSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_DIR));
        // The server comes first because the container needs its address, and the subscription can
        // only start once both exist.
        _server = std::make_unique<LogServer>(QStringLiteral(ORVANE_SCREENSHOT_DIR));
        _program = std::make_unique<testsupport::TestContainer>(_server->address());
        _program->get<LogsSubscription>()->startSubLogs();

        LogServer* server = _server.get();
        qmlRegisterSingletonType<LogServer>(
            "OrvaneTest", 1, 0, "LogServer", [server](QQmlEngine*, QJSEngine*) -> QObject* {
                // An engine normally deletes the singleton objects it is handed. This one belongs
                // to _server, so without the call it would be deleted twice.
                QQmlEngine::setObjectOwnership(server, QQmlEngine::CppOwnership);
                return server;
            });
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        _program->container().attachTo(*engine);
    }

    // Ends the client side while the server it talks to is still alive; _server goes later, with
    // this object.
    void cleanupTestCase() { _program.reset(); }

private:
    std::unique_ptr<LogServer> _server;
    std::unique_ptr<testsupport::TestContainer> _program;
};

QUICK_TEST_MAIN_WITH_SETUP(client_logs_screen, LogsScreenSetup)

#include "logs_screen_test.moc"
