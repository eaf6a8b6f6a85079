// A window whose renderer cannot start: the failure is remembered (so the next start draws with
// the software renderer) and the program restarts; the software renderer failing has nothing to
// fall back to. The scene graph's error is raised on a real window, as Qt raises it.
#include "app/platform/renderer.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

namespace {

TEST(RendererFailure, IsRememberedAndRestartsTheProgramOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);
    QQuickWindow window;
    int restarts = 0;
    renderer::onFailure(&window, settings, [&] { ++restarts; });

    emit window.sceneGraphError(QQuickWindow::ContextNotAvailable, QStringLiteral("no context"));
    QCoreApplication::processEvents();

    EXPECT_EQ(restarts, 1);
    // This test runs with OpenGL, Qt's renderer on Linux.
    EXPECT_EQ(settings.value(QLatin1String(renderer::kFailedKey)).toString(), "opengl");
    qunsetenv("QSG_RHI_BACKEND");
    EXPECT_EQ(renderer::choose(settings), "software");
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
