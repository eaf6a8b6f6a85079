/*
 * Checks how the program registers itself for clash links on a freedesktop system: the entry it
 * writes and the quoting of its path. XDG_DATA_HOME points to a temporary directory, so the user's
 * own entries stay untouched.
 */
#include "app/platform/url_scheme.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

TEST(UrlScheme, TheDesktopEntryHandlesClashLinksWithTheProgramQuoted) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    ASSERT_EQ(urlscheme::registerClashScheme("/opt/Orvane App/orvane"), QString());
    QFile entry(home.path() + "/applications/orvane-clash-handler.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/clash;"));
    EXPECT_TRUE(text.contains("Exec=\"/opt/Orvane App/orvane\" %u"));
    // Registering again on the next start replaces the entry.
    EXPECT_EQ(urlscheme::registerClashScheme("/usr/bin/orvane"), QString());
    entry.close();
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains("Exec=\"/usr/bin/orvane\" %u"));
}

TEST(UrlScheme, ShellCharactersInThePathAreEscaped) {
    // Quote, dollar, backtick and backslash each get a backslash; the percent sign is doubled,
    // because a single one starts a field code such as %u.
    EXPECT_EQ(urlscheme::commandLine("/tmp/a\"b$c`d\\e%f/orvane"),
              "\"/tmp/a\\\"b\\$c\\`d\\\\e%%f/orvane\" %u");
}

}  // namespace
