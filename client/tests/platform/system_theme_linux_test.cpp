// The desktop's light or dark choice on Linux, through GSettings for real (the keyfile back-end in
// a temporary XDG_CONFIG_HOME, written by a separate `gsettings` process): GNOME's colour scheme
// is read, and a change made outside is heard.
#include "app/platform/system_theme.h"
#include "run_task.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

using namespace std::chrono_literals;

bool gsettingsSet(const QString& home, const QString& key, const QString& value) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    process.setProcessEnvironment(env);
    process.start(
        QStringLiteral("gsettings"),
        {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.interface"), key, value});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

TEST(SystemTheme, GnomesColourSchemeIsReadAndFollowed) {
    if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) {
        GTEST_SKIP() << "gsettings is not installed";
    }
    QTemporaryDir home;
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    ASSERT_TRUE(
        gsettingsSet(home.path(), QStringLiteral("color-scheme"), QStringLiteral("default")));
    EXPECT_FALSE(systemtheme::prefersDark());

    int heard = 0;
    QObject context;
    systemtheme::watch(&context, [&heard] { ++heard; });
    ASSERT_TRUE(
        gsettingsSet(home.path(), QStringLiteral("color-scheme"), QStringLiteral("prefer-dark")));
    EXPECT_TRUE(testsupport::spinUntil([] { return systemtheme::prefersDark(); }, 10s));
    EXPECT_TRUE(testsupport::spinUntil([&] { return heard > 0; }, 10s));

    // A dark GTK theme says so too while the scheme says nothing.
    ASSERT_TRUE(
        gsettingsSet(home.path(), QStringLiteral("color-scheme"), QStringLiteral("default")));
    ASSERT_TRUE(
        gsettingsSet(home.path(), QStringLiteral("gtk-theme"), QStringLiteral("Adwaita-dark")));
    EXPECT_TRUE(testsupport::spinUntil([] { return systemtheme::prefersDark(); }, 10s));
    ASSERT_TRUE(gsettingsSet(home.path(), QStringLiteral("gtk-theme"), QStringLiteral("Adwaita")));
    EXPECT_TRUE(testsupport::spinUntil([] { return !systemtheme::prefersDark(); }, 10s));
}

}  // namespace
