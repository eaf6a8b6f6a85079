// Qt Quick Test of the overlay host: the test cases in tst_*.qml beside this file.
#include "app/component/overlay_service.h"
#include "app/pages/module_container.h"

#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <QQuickStyle>

namespace {

// The host draws what the container's overlay service asks for.
std::shared_ptr<const ModuleDef> overlayModule() {
    return std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("AppModule"),
                  {singletonBind<OverlayService>(
                      [](ModuleContainer&) { return new OverlayService(nullptr); })},
                  {}});
}

}  // namespace

class OverlayHostSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        // Where the "Orvane" module's qmldir sits among the resources.
        engine->addImportPath(QStringLiteral("qrc:/"));
        _container.attachTo(*engine);
    }

private:
    ModuleContainer _container{overlayModule()};
};

QUICK_TEST_MAIN_WITH_SETUP(client_overlay_host, OverlayHostSetup)

#include "overlay_host_test.moc"
