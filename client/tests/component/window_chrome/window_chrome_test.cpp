// Qt Quick Test of the window chrome: the title bar's caption buttons, double click on the bar
// and the edge grips of a frameless window, offscreen (where the system cannot move or resize a
// window, so the frame's own following of the pointer is what runs).
#include "app/component/window_manager.h"
#include "app/pages/router.h"

#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <QQuickStyle>

namespace {

// What the title bar reaches: the router (its back button) and the window manager.
std::shared_ptr<const ModuleDef> chromeModule() {
    return std::make_shared<ModuleDef>(ModuleDef{
        QStringLiteral("AppModule"),
        {routerBind(),
         singletonBind<WindowManager>([](ModuleContainer&) { return new WindowManager(nullptr); })},
        {}});
}

}  // namespace

class WindowChromeSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        // Where the "Orvane" module's qmldir sits among the resources.
        engine->addImportPath(QStringLiteral("qrc:/"));
        _container.attachTo(*engine);
    }

private:
    ModuleContainer _container{chromeModule()};
};

QUICK_TEST_MAIN_WITH_SETUP(client_window_chrome, WindowChromeSetup)

#include "window_chrome_test.moc"
