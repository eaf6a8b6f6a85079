// Qt Quick Test of the window chrome: the title bar's caption buttons, double click on the bar
// and the edge grips of a frameless window, offscreen (where the system cannot move or resize a
// window, so the frame's own following of the pointer is what runs).
#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <QQuickStyle>

class WindowChromeSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    // Where the "Orvane" module's qmldir sits among the resources.
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(client_window_chrome, WindowChromeSetup)

#include "window_chrome_test.moc"
