// The GNOME proxy setter against the real GSettings back-ends: the keyfile back-end in a
// temporary XDG_CONFIG_HOME (read back by a separate `gsettings` process), and the dconf
// back-end without a session bus, which accepts writes and keeps nothing.
#include "app/platform/system_proxy_linux.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// The back-end and the config folder are set on the child's environment only, so the result does
// not depend on what the calling test has exported. The exit status is not looked at: if the tool
// fails to start, the result is empty and the caller's comparison fails. Trimming drops the
// newline that gsettings prints after a value.
QString gsettings(const QString& home, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("gsettings"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Each test runs in its own process (ctest), so the back-end is chosen before GIO starts.
TEST(GnomeSystemProxy, SetsReadsBackAndClearsWithTheKeyfileBackend) {
    if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) {
        GTEST_SKIP() << "gsettings is not installed";
    }
    QTemporaryDir home;
    // GIO picks its default back-end once and keeps it for the life of the process, so both
    // variables have to be set before the first GnomeSystemProxy call. The temporary folder also
    // keeps the desktop settings of whoever runs the test out of reach.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    ASSERT_TRUE(GnomeSystemProxy::available());

    GnomeSystemProxy proxy;
    proxy.setProxy(SystemProxy::Protocol::http, QStringLiteral("127.0.0.1"), 7890);
    // The two ports differ on purpose: a setter that wrote both protocols to one schema would make
    // one of the port checks below fail.
    proxy.setProxy(SystemProxy::Protocol::https, QStringLiteral("127.0.0.1"), 7891);
    // gsettings prints values as GVariant text, so a string comes back inside single quotes, as
    // 'manual', while the integer port is the bare 7890.
    EXPECT_EQ(
        gsettings(home.path(), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                QStringLiteral("mode")}),
        QStringLiteral("'manual'"));
    EXPECT_EQ(gsettings(home.path(),
                        {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                         QStringLiteral("host")}),
              QStringLiteral("'127.0.0.1'"));
    EXPECT_EQ(gsettings(home.path(),
                        {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                         QStringLiteral("port")}),
              QStringLiteral("7890"));
    EXPECT_EQ(gsettings(home.path(),
                        {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.https"),
                         QStringLiteral("port")}),
              QStringLiteral("7891"));

    proxy.clear();
    // Mode 'none' alone turns the proxy off for GNOME programs, so the host and port keys are not
    // checked after clear().
    EXPECT_EQ(
        gsettings(home.path(), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                QStringLiteral("mode")}),
        QStringLiteral("'none'"));
}

TEST(GnomeSystemProxy, ReadsAndRestoresEverythingItChanges) {
    if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) {
        GTEST_SKIP() << "gsettings is not installed";
    }
    QTemporaryDir home;
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    // The user's own proxy, set by another program.
    gsettings(home.path(), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"),
                            QStringLiteral("host"), QStringLiteral("proxy.corp.example")});
    gsettings(home.path(), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"),
                            QStringLiteral("port"), QStringLiteral("3128")});
    gsettings(home.path(), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                            QStringLiteral("mode"), QStringLiteral("manual")});

    GnomeSystemProxy proxy;
    const ProxySettings before = proxy.current();
    // current() gives plain text without the GVariant quotes, and the port as text too: 3128 was
    // stored as a number and is read here as "3128".
    EXPECT_EQ(before.value(QStringLiteral("gnome/mode")), QStringLiteral("manual"));
    EXPECT_EQ(before.value(QStringLiteral("gnome/http-host")),
              QStringLiteral("proxy.corp.example"));
    EXPECT_EQ(before.value(QStringLiteral("gnome/http-port")), QStringLiteral("3128"));
    // Nothing has written the https host, so it must read as empty. An empty and a null QString
    // compare equal.
    EXPECT_EQ(before.value(QStringLiteral("gnome/https-host")), QString());

    proxy.setProxy(SystemProxy::Protocol::http, QStringLiteral("127.0.0.1"), 7890);
    proxy.setProxy(SystemProxy::Protocol::https, QStringLiteral("127.0.0.1"), 7890);
    // Makes the next check meaningful: if setProxy() had changed nothing, restore() would pass
    // without doing any work.
    EXPECT_NE(proxy.current(), before);
    proxy.restore(before);
    EXPECT_EQ(proxy.current(), before);
    EXPECT_EQ(gsettings(home.path(),
                        {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                         QStringLiteral("host")}),
              QStringLiteral("'proxy.corp.example'"));
    // The https port was at its default before the test, so restore() has to take it from 7890
    // back to 0 as well as putting the http values back.
    EXPECT_EQ(gsettings(home.path(),
                        {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.https"),
                         QStringLiteral("port")}),
              QStringLiteral("0"));

    ProxySettings broken = before;
    broken[QStringLiteral("gnome/http-port")] = QStringLiteral("not a port");
    // Ports travel as text in ProxySettings, so a saved record can hold something that is no
    // number. restore() must report that with an exception.
    EXPECT_THROW(proxy.restore(broken), SystemProxyError);
}

TEST(GnomeSystemProxy, ClearWhenNeverSetStillSucceeds) {
    QTemporaryDir home;
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    GnomeSystemProxy proxy;
    EXPECT_NO_THROW(proxy.clear());
}

TEST(GnomeSystemProxy, DconfWithoutASessionBusIsAFailureNotASilentSuccess) {
    QTemporaryDir home;
    qputenv("GSETTINGS_BACKEND", "dconf");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    // A session bus can also be found through the runtime folder or started by way of the X
    // display, so both are redirected or removed along with the bus address.
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    qunsetenv("DISPLAY");
    GnomeSystemProxy proxy;
    EXPECT_THROW(proxy.setProxy(SystemProxy::Protocol::http, QStringLiteral("127.0.0.1"), 7890),
                 SystemProxyError);
}

TEST(KdeSystemProxy, DetectsTheSessionFromTheEnvironment) {
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    // KDE_FULL_SESSION is removed so that running the tests inside a KDE session cannot turn the
    // first answer to true. The desktop variable is a colon-separated list, and neither entry of
    // ubuntu:GNOME is KDE.
    qunsetenv("KDE_FULL_SESSION");
    EXPECT_FALSE(KdeSystemProxy::sessionRunning());
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    EXPECT_TRUE(KdeSystemProxy::sessionRunning());
}

}  // namespace
