// The program's start-up, shared by `main` and by the end-to-end driver that runs the same steps
// under a virtual display.
#pragma once

#include <qcoro/qcorotask.h>
#include <QStringList>

#include <memory>

#include <functional>

class ModuleContainer;
class QQuickWindow;
class QGuiApplication;
class SingleInstance;
class WindowManager;
class QQmlApplicationEngine;

namespace appstartup {

// The program's names (they also name its folders and settings) and window icon.
void nameApplication();

// The Material style, Chinese as the locale until start-up applies the chosen language, and a
// font that has the Chinese glyphs.
void useLookAndLocale(QGuiApplication& app);

// What start-up leaves running: the module container of the program's module tree (every
// process-wide object, the router among them) and the QML engine showing its pages. The
// container exists from the beginning; its objects are created when first needed.
struct Shell {
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    std::unique_ptr<ModuleContainer> container;
    std::unique_ptr<QQmlApplicationEngine> engine;
    // Called with the window as soon as start-up has made it.
    std::function<void(QQuickWindow&)> windowMade;
    // The program's arguments (a start from the login entry is quiet).
    QStringList arguments;
};

// Later starts of the program reach this one: they bring the window forward and hand over their
// "clash" links; the links of this start's own `arguments` wait for the main window likewise.
void connectInstance(SingleInstance& instance, WindowManager& window, const QStringList& arguments);

// Steps 4 to 13 of start-up, in order; throws at the first step that fails.
QCoro::Task<void> startUp(Shell& shell);

}  // namespace appstartup
