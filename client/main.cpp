// The program's entry: one instance per user, the look, then start-up (app/app_startup).
#include "app/app_startup.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"
#include "app/platform/single_instance.h"
#include "app/utils/console.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QTimer>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    appstartup::nameApplication();

    SingleInstance instance(QStringLiteral("orvane"));
    if (!instance.claim(QCoreApplication::arguments())) {
        return 0;  // the running instance got our link
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, &app,
                     [] { WindowManager::instance().show(); });
    QObject::connect(&instance, &SingleInstance::linkReceived, &app, [](const QString& link) {
        emit WindowManager::instance().linkReceived(link);
    });
    for (const QString& link : SingleInstance::linksIn(QCoreApplication::arguments())) {
        WindowManager::instance().queueLink(link);
    }

    appstartup::useLookAndLocale(app);

    appstartup::Shell shell;
    int failed = 0;
    QTimer::singleShot(0, &app, [&] {
        appstartup::startUp(shell).then(
            [] {},
            [&](const std::exception& e) {
                // Start-up stops at the failing step: no router, no screen.
                consoleLine(QStringLiteral("启动失败: ") + QString::fromUtf8(e.what()));
                failed = 1;
                QCoreApplication::exit(1);
            });
    });
    const int code = app.exec();
    shell.engine.reset();
    shell.router.reset();
    return failed ? failed : code;
}
