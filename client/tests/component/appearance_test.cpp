// The theme choice: 跟随系统 follows what the desktop asks (and its changes), 浅色 and 深色 hold
// whatever it asks, the choice is saved and the next run reads it back, and the meaningful colours
// take their dark-page shades in the dark.
#include "app/component/appearance.h"
#include "app/platform/preferences.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

TEST(Appearance, TheThemeIsSavedReloadedAndFollowsTheDesktopOnlyWhenAsked) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("preferences.ini"));
    bool desktopDark = true;
    const auto desktop = [&desktopDark] { return desktopDark; };

    Appearance appearance(std::make_shared<Preferences>(file, nullptr), desktop);
    EXPECT_EQ(appearance.theme(), QStringLiteral("system"));
    EXPECT_TRUE(appearance.dark()) << "following a dark desktop";
    QSignalSpy changes(&appearance, &Appearance::changed);
    desktopDark = false;
    appearance.refreshSystem();
    EXPECT_FALSE(appearance.dark());
    EXPECT_EQ(changes.count(), 1);

    appearance.setTheme(QStringLiteral("dark"));
    EXPECT_TRUE(appearance.dark());
    desktopDark = false;
    appearance.refreshSystem();
    EXPECT_TRUE(appearance.dark()) << "深色 holds whatever the desktop asks";
    appearance.setTheme(QStringLiteral("purple"));
    EXPECT_EQ(appearance.theme(), QStringLiteral("dark"));

    Appearance nextRun(std::make_shared<Preferences>(file, nullptr), desktop);
    EXPECT_EQ(nextRun.theme(), QStringLiteral("dark"));
    EXPECT_TRUE(nextRun.dark());
    nextRun.setTheme(QStringLiteral("light"));
    desktopDark = true;
    nextRun.refreshSystem();
    EXPECT_FALSE(nextRun.dark());
    Appearance third(std::make_shared<Preferences>(file, nullptr), desktop);
    EXPECT_EQ(third.theme(), QStringLiteral("light"));
}

TEST(Appearance, MeaningfulColoursAreLighterOnDarkPages) {
    QTemporaryDir dir;
    Appearance appearance(
        std::make_shared<Preferences>(dir.filePath(QStringLiteral("p.ini")), nullptr),
        [] { return false; });
    const QColor lightError = appearance.error();
    const QColor lightPanel = appearance.panel();
    appearance.setTheme(QStringLiteral("dark"));
    for (const auto& [name, onLight, onDark] :
         {std::tuple{"error", lightError, appearance.error()},
          std::tuple{"panel", lightPanel, appearance.panel()}}) {
        EXPECT_NE(onLight, onDark) << name;
    }
    EXPECT_GT(appearance.error().lightness(), lightError.lightness());
    EXPECT_LT(appearance.panel().lightness(), lightPanel.lightness());
    // Text in the page's foreground stays readable on the panel in both themes.
    EXPECT_LT(appearance.panel().lightness(), 80);
    EXPECT_GT(lightPanel.lightness(), 200);
}

}  // namespace
