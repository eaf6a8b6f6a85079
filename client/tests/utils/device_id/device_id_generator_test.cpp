// The device identifier against a scripted external-IP lookup on loopback and a preferences
// store in a temporary folder.
#include "app/utils/device_id_generator.h"
#include "app/platform/preferences.h"
#include "app/source/request_client.h"
#include "run_task.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <stdexcept>

using testsupport::ScriptedHttpServer;
using namespace std::chrono_literals;

namespace {

// Checks that a device identifier is generated once, stored, and from then on read back from the
// store. Fixture joins a temporary store, a loopback server that plays the external address
// lookup, and an environment that a test may alter before it calls deviceId(). Some tests go
// through that whole path; others call the component functions directly to check the form of each
// part. A well-formed identifier is 64 upper-case hex digits, but that is asked only of generated
// values, not of stored ones.
bool isDeviceId(const QString& id) {
    static const QRegularExpression form(QStringLiteral("^[0-9A-F]{64}$"));
    return form.match(id).hasMatch();
}

// Listening on port 0 makes the system pick a free port. Closing the probe leaves that port
// without a listener, so a connection to it is refused at once instead of waiting for a time-out.
QUrl refusedUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

// Member order matters: the store's path comes from dir and the environment's URL from lookup, so
// both must be constructed earlier. Destruction runs in reverse, which removes the folder only
// after the store is gone.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<Preferences> preferences =
        std::make_shared<Preferences>(dir.filePath(QStringLiteral("prefs.ini")), nullptr);
    ScriptedHttpServer lookup;
    HttpClient http;
    DeviceIdGenerator::Environment environment{QUrl(lookup.url(QStringLiteral("/ip"))), {}};

    Fixture() {
        lookup.setHandler(ScriptedHttpServer::always(
            ScriptedHttpServer::response(200, "198.51.100.7", {{"Content-Type", "text/plain"}})));
    }

    // The environment is read when this is called, so a test has to change f.environment or the
    // lookup's handler first.
    QCoro::Task<QString> deviceId() {
        return DeviceIdGenerator::getDeviceId(http, preferences, environment);
    }
};

}  // namespace

TEST(DeviceIdGenerator, GeneratesOnceAndThenReturnsTheStoredCopy) {
    Fixture f;
    const QString first = testsupport::runTask(f.deviceId());
    EXPECT_TRUE(isDeviceId(first)) << first.toStdString();
    EXPECT_EQ(f.preferences->getString(QStringLiteral("cached_device_id_V7")), first);
    ASSERT_EQ(f.lookup.requests().size(), 1);
    EXPECT_EQ(f.lookup.requests().first().method, "GET");
    // None of the account settings' headers.
    EXPECT_FALSE(f.lookup.requests().first().header("User-Agent").contains("Tidewire"));

    // Two more calls: the stored value, no traffic.
    EXPECT_EQ(testsupport::runTask(f.deviceId()), first);
    EXPECT_EQ(testsupport::runTask(f.deviceId()), first);
    // The count is still the 1 from the first call, which shows that the later calls did not even
    // try the lookup.
    EXPECT_EQ(f.lookup.requests().size(), 1);
}

TEST(DeviceIdGenerator, StoredEmptyTextCountsAsAbsent) {
    Fixture f;
    f.preferences->setString(QStringLiteral("cached_device_id_V7"), QString());
    const QString id = testsupport::runTask(f.deviceId());
    EXPECT_TRUE(isDeviceId(id));
    EXPECT_EQ(f.preferences->getString(QStringLiteral("cached_device_id_V7")), id);
}

TEST(DeviceIdGenerator, StoredValueIsReturnedAsItIs) {
    Fixture f;
    // KEPT is not 64 hex digits, so this also pins that a stored value is not checked for its form
    // before it is returned.
    f.preferences->setString(QStringLiteral("cached_device_id_V7"), QStringLiteral("KEPT"));
    EXPECT_EQ(testsupport::runTask(f.deviceId()), QStringLiteral("KEPT"));
    EXPECT_TRUE(f.lookup.requests().isEmpty());
}

TEST(DeviceIdGenerator, NetworkComponentEndsWithTheExternalAddress) {
    struct Row {
        const char* name;
        std::function<void(Fixture&)> arrange;
        QString external;
    };
    // The rows keep two failures apart: a successful answer with an empty body gives
    // unknown_external_ip, while a 500 or a refused connection gives external_ip_unavailable.
    // Spaces and line breaks around an answer are dropped.
    const std::vector<Row> rows{
        {"answer", [](Fixture&) {}, QStringLiteral("198.51.100.7")},
        {"answer with spaces",
         [](Fixture& f) {
             f.lookup.setHandler(
                 ScriptedHttpServer::always(ScriptedHttpServer::response(200, " 2001:db8::1\n")));
         },
         QStringLiteral("2001:db8::1")},
        {"empty body",
         [](Fixture& f) {
             f.lookup.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "")));
         },
         QStringLiteral("unknown_external_ip")},
        {"server error",
         [](Fixture& f) {
             f.lookup.setHandler(
                 ScriptedHttpServer::always(ScriptedHttpServer::response(500, "x")));
         },
         QStringLiteral("external_ip_unavailable")},
        {"unreachable", [](Fixture& f) { f.environment.externalIpUrl = refusedUrl(); },
         QStringLiteral("external_ip_unavailable")},
    };
    for (const Row& row : rows) {
        // A new fixture for each row keeps one row's handler or URL from reaching the next.
        Fixture f;
        row.arrange(f);
        EXPECT_EQ(testsupport::runTask(DeviceIdGenerator::_getExternalIp(f.http, f.environment)),
                  row.external)
            << row.name;
        const QString ip =
            testsupport::runTask(DeviceIdGenerator::_getIpInfo(f.http, f.environment));
        EXPECT_TRUE(ip.endsWith(QStringLiteral("|external:") + row.external))
            << row.name << ": " << ip.toStdString();
        // Interface entries: name ":" address, never loopback or link-local.
        const QString list =
            ip.left(ip.size() - (QStringLiteral("|external:") + row.external).size());
        // On a machine that has only loopback or link-local addresses the list is empty, and the
        // loop then checks nothing.
        for (const QString& entry : list.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            // The first colon ends the interface name, so an IPv6 address keeps its own colons:
            // eth0:2001:db8::1 is cut at index 4 and leaves 2001:db8::1. An index of 0 would mean
            // an entry without a name.
            const qsizetype colon = entry.indexOf(QLatin1Char(':'));
            ASSERT_GT(colon, 0) << entry.toStdString();
            const QHostAddress address(entry.mid(colon + 1));
            EXPECT_FALSE(address.isNull()) << entry.toStdString();
            EXPECT_FALSE(address.isLoopback()) << entry.toStdString();
            EXPECT_FALSE(address.isLinkLocal()) << entry.toStdString();
        }
        EXPECT_TRUE(isDeviceId(
            testsupport::runTask(DeviceIdGenerator::_generateDeviceId(f.http, f.environment))))
            << row.name;
    }
}

TEST(DeviceIdGenerator, SlowLookupGivesUpAfterItsTimeOut) {
    Fixture f;
    // The handler takes the request and writes nothing, so no answer or server error can end the
    // lookup early.
    f.lookup.setHandler([](const testsupport::RecordedRequest&, QTcpSocket*) {});
    EXPECT_EQ(testsupport::runTask(DeviceIdGenerator::_getExternalIp(f.http, f.environment), 20s),
              QStringLiteral("external_ip_unavailable"));
}

TEST(DeviceIdGenerator, ComponentsHaveTheirForm) {
    Fixture f;
    const QStringList system = DeviceIdGenerator::_getSystemInfo().split(QLatin1Char('|'));
    ASSERT_EQ(system.size(), 4);
    bool ok = false;
    // toInt gives 0 and clears ok when the text is no number, so the last piece must be a real,
    // positive integer.
    EXPECT_GT(system[3].toInt(&ok), 0);
    EXPECT_TRUE(ok);

    const QStringList hardware =
        testsupport::runTask(DeviceIdGenerator::_getHardwareInfo()).split(QLatin1Char('|'));
    ASSERT_EQ(hardware.size(), 2);
    hardware[0].toULongLong(&ok);
    EXPECT_TRUE(ok);
    // The second piece is a time in milliseconds, allowed to lie up to 60000 ms, one minute, from
    // the present.
    EXPECT_NEAR(static_cast<double>(hardware[1].toLongLong()),
                static_cast<double>(QDateTime::currentMSecsSinceEpoch()), 60000.0);

    const QString device = testsupport::runTask(DeviceIdGenerator::_getDeviceInfo());
    EXPECT_EQ(device.split(QLatin1Char('|')).size(), 4) << device.toStdString();
}

TEST(DeviceIdGenerator, UnreadableDeviceInformationStoresTheFallback) {
    Fixture f;
    // The exception must not reach the caller: getDeviceId stores and returns a well-formed
    // identifier all the same.
    f.environment.deviceInfo = []() -> QString {
        throw std::runtime_error("no device information");
    };
    const QString id = testsupport::runTask(f.deviceId());
    EXPECT_TRUE(isDeviceId(id));
    EXPECT_EQ(f.preferences->getString(QStringLiteral("cached_device_id_V7")), id);
    // The fallback asks nobody.
    EXPECT_TRUE(f.lookup.requests().isEmpty());
}

TEST(DeviceIdGenerator, HashesAreStableAndTheDigestIsUpperCase) {
    EXPECT_EQ(DeviceIdGenerator::stableHash(QStringLiteral("C:/Program Files/Orvane/orvane.exe")),
              DeviceIdGenerator::stableHash(QStringLiteral("C:/Program Files/Orvane/orvane.exe")));
    EXPECT_NE(DeviceIdGenerator::stableHash(QStringLiteral("a")),
              DeviceIdGenerator::stableHash(QStringLiteral("b")));
    EXPECT_EQ(DeviceIdGenerator::stableHash(QString()), 14695981039346656037ULL);
    // The well-known SHA-256 test value for abc, which pins the algorithm as well as the
    // upper-case digits that isDeviceId asks for.
    EXPECT_EQ(DeviceIdGenerator::sha256Hex(QStringLiteral("abc")),
              QStringLiteral("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_TRUE(isDeviceId(DeviceIdGenerator::_getFallbackDeviceId()));
}

TEST(DeviceIdGenerator, UnwritablePreferencesFail) {
    QTemporaryDir dir;
    // The settings "file" is a directory: writes cannot succeed.
    auto preferences = std::make_shared<Preferences>(dir.path(), nullptr);
    HttpClient http;
    // The refused lookup alone would not throw, as the table above shows, so the error expected
    // here comes from the store. A null store must give the same error type.
    EXPECT_THROW(
        testsupport::runTask(DeviceIdGenerator::getDeviceId(http, preferences, {refusedUrl(), {}})),
        PreferencesError);
    EXPECT_THROW(testsupport::runTask(DeviceIdGenerator::getDeviceId(http, nullptr)),
                 PreferencesError);
}
