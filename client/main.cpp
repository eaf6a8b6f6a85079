// The program's entry: one instance per user, the look, then start-up (app/app_startup).
#include "app/app_startup.h"
#include "app/component/window_manager.h"
#include "app/pages/module_container.h"
#include "app/platform/preferences.h"
#include "app/platform/renderer.h"
#include "app/platform/single_instance.h"
#include "app/utils/console.h"

#include <QApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QTimer>

int main(int argc, char* argv[]) {
    // A QApplication, not only a GUI one: the tray icon and its menu are Qt Widgets.
    QApplication app(argc, argv);
    appstartup::nameApplication();

    SingleInstance instance(QStringLiteral("orvane"));
    if (!instance.claim(QCoreApplication::arguments())) {
        return 0;  // the running instance got our link
    }
    appstartup::Shell shell;
    shell.arguments = QCoreApplication::arguments();
    appstartup::connectInstance(instance, *shell.container->require<WindowManager>(),
                                QCoreApplication::arguments());

    appstartup::useLookAndLocale(app);
    QSettings settings(Preferences::defaultSettingsFile(), QSettings::IniFormat);
    consoleLine(QStringLiteral("渲染方式: ") + renderer::choose(settings));
    shell.windowMade = [&](QQuickWindow& window) {
        renderer::onFailure(&window, settings, [&instance] {
            // The new process must find no running instance to hand its start to.
            instance.release();
            QStringList arguments = QCoreApplication::arguments();
            arguments.removeFirst();
            QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments);
            QCoreApplication::exit(0);
        });
    };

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
    shell.container.reset();
    return failed ? failed : code;
}
