// Closing the main window: it hides only while closing is intercepted and a tray icon can bring
// the window back; otherwise the program would run on with no way to reach it.
#include "app/component/window_manager.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace {

TEST(WindowManager, ClosingTheMainWindowWithoutATrayEndsTheProgram) {
    WindowManager manager(nullptr);
    manager.setPreventClose(true);
    manager.setTrayShown(false);
    EXPECT_FALSE(manager.closeHides());
}

TEST(WindowManager, ClosingTheMainWindowWithATrayHidesIt) {
    WindowManager manager(nullptr);
    QSignalSpy trayChanges(&manager, &WindowManager::trayShownChanged);
    manager.setPreventClose(true);
    manager.setTrayShown(true);
    manager.setTrayShown(true);
    EXPECT_EQ(trayChanges.count(), 1);
    EXPECT_TRUE(manager.closeHides());
}

TEST(WindowManager, ClosingTheSignInScreenEndsTheProgramEvenWithATray) {
    WindowManager manager(nullptr);
    manager.setPreventClose(false);
    manager.setTrayShown(true);
    EXPECT_FALSE(manager.closeHides());
}

}  // namespace
