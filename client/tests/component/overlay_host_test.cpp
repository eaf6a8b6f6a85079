// Qt Quick Test of the overlay host: the test cases in tst_*.qml beside this file.
#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <QQuickStyle>

class OverlayHostSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    // Where the "Orvane" module's qmldir sits among the resources.
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(client_overlay_host, OverlayHostSetup)

#include "overlay_host_test.moc"
