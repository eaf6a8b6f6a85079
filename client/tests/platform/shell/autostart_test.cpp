// The start at login on Linux: the XDG autostart entry written, replaced and removed for real in
// a configuration folder of the test's own; and which arguments mark a start from it.
#include "app/platform/autostart.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

TEST(Autostart, ShellCharactersInThePathAreEscaped) {
    EXPECT_EQ(autostart::commandLine("/tmp/a\"b$c`d\\e%f/orvane"),
              "\"/tmp/a\\\"b\\$c\\`d\\\\e%%f/orvane\" --autostart");
}

}  // namespace
