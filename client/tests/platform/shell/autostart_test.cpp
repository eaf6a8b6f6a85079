// The start at login on Linux: the XDG autostart entry written, replaced and removed for real in
// a configuration folder of the test's own; and which arguments mark a start from it.
#include "app/platform/autostart.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

// GLib's headers use `signals` as a field name; keep Qt's keyword macro away from them.
#undef signals
#include <gio/gdesktopappinfo.h>
#define signals Q_SIGNALS

namespace {

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(Autostart, TheEntryIsWrittenReplacedAndRemoved) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString entry = config.path() + "/autostart/orvane.desktop";
    EXPECT_EQ(autostart::location(), entry);
    EXPECT_FALSE(autostart::isEnabled());

    ASSERT_EQ(autostart::setEnabled(true, "/opt/Orvane App/orvane"), QString());
    EXPECT_TRUE(autostart::isEnabled());
    const QString text = readAll(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Orvane App/orvane\" --autostart\n"))
        << text.toStdString();

    // A program that moved writes the entry anew.
    ASSERT_EQ(autostart::setEnabled(true, "/usr/bin/orvane"), QString());
    EXPECT_TRUE(readAll(entry).contains("\nExec=\"/usr/bin/orvane\" --autostart\n"));

    ASSERT_EQ(autostart::setEnabled(false, "/usr/bin/orvane"), QString());
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(autostart::isEnabled());
    // Nothing to remove is no failure.
    EXPECT_EQ(autostart::setEnabled(false, "/usr/bin/orvane"), QString());
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, AFolderThatCannotBeMadeIsReported) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // The configuration "folder" is a file: no autostart folder can be made below it.
    const QString blocker = config.path() + "/not-a-folder";
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("XDG_CONFIG_HOME", blocker.toUtf8());
    EXPECT_NE(autostart::setEnabled(true, "/usr/bin/orvane"), QString());
    EXPECT_FALSE(autostart::isEnabled());
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, OnlyTheLoginArgumentAfterTheProgramMarksAStartAtLogin) {
    struct Case {
        QStringList arguments;
        bool atLogin;
    };
    const Case cases[] = {
        {{"orvane"}, false},
        {{"orvane", "--autostart"}, true},
        {{"orvane", "clash://install-config?url=http://h/s", "--autostart"}, true},
        {{"orvane", "clash://install-config?url=--autostart"}, false},
        {{"--autostart"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(autostart::launchedAtLogin(c.arguments), c.atLogin)
            << c.arguments.join(' ').toStdString();
    }
}

// The entry as a freedesktop.org session reads it (GLib's desktop entries, which GNOME's and
// most other sessions start autostart entries with): a program in a folder whose name holds the
// characters the Exec key quotes, a blank and Chinese starts with the login argument. (A percent
// sign is written doubled, as the key wants, but GLib looks for the program before it undoubles
// it, so it is left out here.)
TEST(Autostart, TheSessionStartsTheProgramWhateverItsPathHolds) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString folder = config.path() + "/Orvane \"加速\" $HOME `id` \\ x";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + "/orvane";
    const QString record = config.path() + "/started.txt";
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ORVANE_TEST_RECORD.part\"\n"
            "mv \"$ORVANE_TEST_RECORD.part\" \"$ORVANE_TEST_RECORD\"\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("ORVANE_TEST_RECORD", record.toUtf8());
    ASSERT_EQ(autostart::setEnabled(true, program), QString());

    GDesktopAppInfo* entry =
        g_desktop_app_info_new_from_filename(autostart::location().toUtf8().constData());
    ASSERT_NE(entry, nullptr) << readAll(autostart::location()).toStdString();
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(entry), nullptr, nullptr, &error);
    g_object_unref(entry);
    ASSERT_TRUE(launched) << (error ? error->message : "");

    QDeadlineTimer deadline(10000);
    while (!QFile::exists(record) && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    EXPECT_EQ(readAll(record), program + "\n--autostart\n");
    qunsetenv("ORVANE_TEST_RECORD");
    qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
