// Runs the program's own start-up and screens, then acts as a user would: clicks and key presses
// delivered to the window. Used by the end-to-end test and the start-up benchmark.
//
//   orvane_e2e_driver shots DIR            pictures of the sign-in and registration screens
//   orvane_e2e_driver register EMAIL PASS [DIR]  registers through the screen, waits for "/tab"
//                                          (and pictures the main window into DIR)
//   orvane_e2e_driver signed-in            expects start-up to go straight to "/tab"
//   orvane_e2e_driver startup              prints "shown MS" once the sign-in screen is on screen
//
// Every line the driver prints itself starts with "e2e: "; exit status 0 means the run held.
#include "app/app_startup.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

QElapsedTimer sinceStart;
ModuleContainer* program = nullptr;  // the running program's container, set in main
QStringList qmlErrors;               // a screen that fails to load is a failed run
QtMessageHandler defaultHandler = nullptr;

void recordQmlErrors(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg &&
        (message.startsWith(QLatin1String("qrc:/")) ||
         message.contains(QStringLiteral("页面加载失败")))) {
        qmlErrors << message;
    }
    defaultHandler(type, context, message);
}

void say(const QString& line) {
    std::fprintf(stdout, "e2e: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString& why) {
    say(QStringLiteral("FAILED ") + why);
    std::fflush(stdout);
    std::_Exit(1);
}

// Runs the event loop until `done` holds or `ms` pass.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

QQuickWindow* appWindow() {
    return qobject_cast<QQuickWindow*>(program->require<WindowManager>()->window());
}

QString currentPath() {
    return program->require<Router>()->currentPath();
}

void collectNamed(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) {
        out << item;
    }
    for (QQuickItem* child : item->childItems()) {
        collectNamed(child, name, out);
    }
}

// The visible item named `name` on the screen (lower pages of a stack are hidden); the last one
// in the visual tree is the one on top.
QQuickItem* visibleItem(const QString& name) {
    QQuickWindow* window = appWindow();
    if (!window) {
        return nullptr;
    }
    QList<QQuickItem*> items;
    collectNamed(window->contentItem(), name, items);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        QQuickItem* item = *it;
        if (item->isVisible() && item->width() > 0 && item->height() > 0 && item->isEnabled()) {
            return item;
        }
    }
    return nullptr;
}

QQuickItem* needItem(const QString& name) {
    QQuickItem* item = nullptr;
    if (!waitFor([&] { return (item = visibleItem(name)) != nullptr; }, 5000)) {
        fail(QStringLiteral("no visible \"%1\" on %2").arg(name, currentPath()));
    }
    return item;
}

void click(const QString& name) {
    QQuickItem* item = needItem(name);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(appWindow(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void type(const QString& field, const QString& text) {
    click(field);
    if (!waitFor([&] { return needItem(field)->hasActiveFocus(); }, 2000)) {
        fail(QStringLiteral("field \"%1\" takes no focus").arg(field));
    }
    for (const QChar c : text) {
        QTest::keyClick(appWindow(), c.toLatin1());
    }
    if (needItem(field)->property("text").toString() != text) {
        fail(QStringLiteral("field \"%1\" reads \"%2\"")
                 .arg(field, needItem(field)->property("text").toString()));
    }
}

// Waits for `path`, then for the window to show a frame of it (transitions settled).
void waitForScreen(const QString& path, int ms) {
    if (!waitFor([&] { return currentPath() == path; }, ms)) {
        fail(QStringLiteral("never reached %1 (at \"%2\")").arg(path, currentPath()));
    }
    QQuickWindow* window = appWindow();
    if (!window || !waitFor([&] { return window->isExposed(); }, 5000)) {
        fail(QStringLiteral("the window never showed"));
    }
}

void settle() {
    QTest::qWait(600);
}

void takePicture(const QString& dir, const QString& name) {
    const QImage picture = appWindow()->grabWindow();
    const QString file = QDir(dir).filePath(name);
    if (picture.isNull() || !picture.save(file)) {
        fail(QStringLiteral("could not save ") + file);
    }
    say(QStringLiteral("saved ") + file);
}

void run(const QStringList& args) {
    const QString mode = args.value(1);
    QStringList visited{currentPath()};
    QObject guard;
    QObject::connect(program->require<Router>(), &Router::navigated, &guard, [&visited] {
        if (visited.isEmpty() || visited.last() != currentPath()) {
            visited << currentPath();
            say(QStringLiteral("at ") + currentPath());
        }
    });
    if (mode == QLatin1String("startup")) {
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        QQuickWindow* window = appWindow();
        bool swapped = false;
        QObject::connect(window, &QQuickWindow::frameSwapped, &guard,
                         [&swapped] { swapped = true; });
        needItem(QStringLiteral("mainButton"));
        window->update();
        if (!waitFor([&] { return swapped; }, 5000)) {
            fail(QStringLiteral("no frame of the sign-in screen"));
        }
        say(QStringLiteral("shown %1").arg(sinceStart.elapsed()));
    } else if (mode == QLatin1String("shots")) {
        const QString dir = args.value(2);
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        needItem(QStringLiteral("mainButton"));
        settle();
        takePicture(dir, QStringLiteral("sign-in.png"));
        click(QStringLiteral("linkButton"));
        waitForScreen(QStringLiteral("/auth/register"), 5000);
        needItem(QStringLiteral("确认密码"));
        settle();
        takePicture(dir, QStringLiteral("registration.png"));
    } else if (mode == QLatin1String("register")) {
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        click(QStringLiteral("linkButton"));
        waitForScreen(QStringLiteral("/auth/register"), 5000);
        settle();
        type(QStringLiteral("账号"), args.value(2));
        type(QStringLiteral("密码"), args.value(3));
        type(QStringLiteral("确认密码"), args.value(3));
        click(QStringLiteral("mainButton"));
        if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
            fail(QStringLiteral("registration did not open the main window (at \"%1\")")
                     .arg(currentPath()));
        }
        waitForScreen(QStringLiteral("/tab/home"), 5000);
        if (!args.value(4).isEmpty()) {
            needItem(QStringLiteral("closeButton"));
            settle();
            takePicture(args.value(4), QStringLiteral("main-window.png"));
        }
    } else if (mode == QLatin1String("signed-in")) {
        if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
            fail(QStringLiteral("start-up did not open the main window (at \"%1\")")
                     .arg(currentPath()));
        }
        if (visited.contains(QStringLiteral("/auth/login"))) {
            fail(QStringLiteral("the sign-in screen showed although a user is signed in"));
        }
    } else {
        fail(QStringLiteral("unknown mode \"%1\"").arg(mode));
    }
    settle();
    if (!qmlErrors.isEmpty()) {
        fail(QStringLiteral("QML errors: ") + qmlErrors.join(QStringLiteral(" | ")));
    }
    say(QStringLiteral("OK"));
}

}  // namespace

int main(int argc, char* argv[]) {
    sinceStart.start();
    defaultHandler = qInstallMessageHandler(recordQmlErrors);
    QGuiApplication app(argc, argv);
    appstartup::nameApplication();
    appstartup::useLookAndLocale(app);

    appstartup::Shell shell;
    program = shell.container.get();
    int status = 0;
    QTimer::singleShot(0, &app, [&] {
        appstartup::startUp(shell).then(
            [&] {
                run(QCoreApplication::arguments());
                QCoreApplication::exit(0);
            },
            [&](const std::exception& e) {
                say(QStringLiteral("FAILED start-up: ") + QString::fromUtf8(e.what()));
                status = 1;
                QCoreApplication::exit(1);
            });
    });
    const int code = app.exec();
    shell.engine.reset();
    shell.container.reset();
    return status ? status : code;
}
