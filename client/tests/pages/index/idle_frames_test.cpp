// The main window at rest draws nothing: the shell with its side menu (speed and traffic graph
// over the real core's traffic stream) on the home screen and on the connections screen (the
// core's snapshots arriving every second), each watched for 3 s with the frames it swaps
// counted.
#include "app/pages/router.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <QQuickItem>

using namespace std::chrono_literals;
using screentest::kFramesAtRest;
using screentest::Screen;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

class MainWindowAtRest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_unique<Screen>(screentest::onRunningCore());
        for (const char* page : {"IndexDesktopPage", "HomePage", "ConnectionsPage"}) {
            screen->usePage(QString::fromLatin1(page));
        }
    }

    // Opens `path` and waits until its screen is shown, the side menu's traffic stream
    // delivers and whatever opening set in motion is over.
    bool openAndSettle(const QString& path, const QString& pageName) {
        if (!screen->open(path, pageName, 1000, 700)) {
            return false;
        }
        auto* speed = screen->find<QQuickItem>(QStringLiteral("speedLabel"));
        // Full opacity while the stream delivers.
        if (!speed || !spinUntil([&] { return speed->opacity() == 1.0; })) {
            return false;
        }
        spin(1500ms);
        return true;
    }

    std::unique_ptr<Screen> screen;
};

TEST_F(MainWindowAtRest, TheHomeScreenDrawsNothingWhileNothingChanges) {
    ASSERT_TRUE(openAndSettle(QStringLiteral("/tab/home/"), QStringLiteral("homePage")));
    EXPECT_LE(screen->framesDrawnIn(3s), kFramesAtRest);
}

TEST_F(MainWindowAtRest, TheConnectionsScreenDrawsNothingWhileNothingChanges) {
    ASSERT_TRUE(openAndSettle(QStringLiteral("/tab/home/"), QStringLiteral("homePage")));
    // As the side menu goes there.
    screen->program().get<Router>()->navigate(QStringLiteral("/tab/connections/"));
    QQuickItem* table = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        table = screen->find<QQuickItem>(QStringLiteral("connectionsTable"));
        return table != nullptr && table->isVisible();
    }));
    spin(1500ms);  // the first snapshots arrive
    EXPECT_EQ(table->property("count").toInt(), 0);
    EXPECT_LE(screen->framesDrawnIn(3s), kFramesAtRest);
}

}  // namespace
