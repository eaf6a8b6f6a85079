/*
 * Checks the conversions between the engine's types and the controller's JSON by calling them
 * directly, with no handler or engine involved. Outward, times, settings, proxies, connections,
 * traffic and log lines become JSON; inward, parseConfigPatch turns a request body into either a
 * GeneralPatch or an error text, held in one variant. Tests therefore check which alternative is
 * present before reading a patch. Where the exact shape matters, the whole text is compared, so an
 * added, missing or moved key fails the test.
 */
#include "controller/controller_json.h"

#include "config/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace clash::controller {
namespace {

using namespace std::chrono;

TEST(ControllerJsonTest, IsoTimeIsUtcWithMilliseconds) {
    // Has no seconds of its own, so the expected text also shows zero padding: 8h + 30min + 123ms
    // gives 08:30:00.123.
    const sys_time<milliseconds> t = sys_days{2024y / May / 1} + 8h + 30min + 123ms;
    EXPECT_EQ(isoTime(t), "2024-05-01T08:30:00.123Z");
    EXPECT_EQ(isoTime(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    // One millisecond before the epoch, a count of -1. Splitting it has to round down, to second
    // -1 plus 999 ms; rounding towards zero would give second 0 and a negative fraction.
    const sys_time<milliseconds> before =
        sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms;
    EXPECT_EQ(isoTime(before), "1969-12-31T23:59:59.999Z");
}

// Names go out in one fixed spelling, modes capitalised and levels in lower case, but are read
// back in any of the letter cases tried here. Unknown text gives nullopt, not a default.
TEST(ControllerJsonTest, WireNames) {
    EXPECT_EQ(modeName(Mode::Rule), "Rule");
    EXPECT_EQ(modeName(Mode::Global), "Global");
    EXPECT_EQ(modeName(Mode::Direct), "Direct");
    EXPECT_EQ(logLevelName(LogLevel::Warning), "warning");
    EXPECT_EQ(modeFromText("rule"), Mode::Rule);
    EXPECT_EQ(modeFromText("GLOBAL"), Mode::Global);
    EXPECT_EQ(modeFromText("Direct"), Mode::Direct);
    EXPECT_EQ(modeFromText("script"), std::nullopt);
    EXPECT_EQ(modeFromText(""), std::nullopt);
    EXPECT_EQ(logLevelFromText("WARNING"), LogLevel::Warning);
    // The short form is accepted on input only; the level is still written as "warning".
    EXPECT_EQ(logLevelFromText("warn"), LogLevel::Warning);
    EXPECT_EQ(logLevelFromText("Silent"), LogLevel::Silent);
    EXPECT_EQ(logLevelFromText("verbose"), std::nullopt);
}

TEST(ControllerJsonTest, PatchTakesWarnForWarning) {
    const auto patch = parseConfigPatch(R"({"log-level":"Warn"})");
    ASSERT_TRUE(std::holds_alternative<GeneralPatch>(patch));
    EXPECT_EQ(std::get<GeneralPatch>(patch).logLevel, LogLevel::Warning);
}

// Both ends of 0-65535 are valid. The check has to come before any narrowing to 16 bits, where
// 65536 would turn into 0 and -1 into 65535, both of which look like proper ports.
TEST(ControllerJsonTest, PatchPortsMustBeInRange) {
    EXPECT_TRUE(std::holds_alternative<GeneralPatch>(parseConfigPatch(R"({"mixed-port":65535})")));
    EXPECT_EQ(std::get<std::string>(parseConfigPatch(R"({"mixed-port":65536})")),
              "\"mixed-port\" is out of range (0-65535)");
    EXPECT_EQ(std::get<std::string>(parseConfigPatch(R"({"redir-port":-1})")),
              "\"redir-port\" is out of range (0-65535)");
}

TEST(ControllerJsonTest, ConfigsCarryEveryKeyTheClientReads) {
    // Only four fields are set; the zero ports, the "*" address and the false flags in the
    // expected text are the defaults of GeneralSettings.
    GeneralSettings s;
    s.mixedPort = 7890;
    s.mode = Mode::Global;
    s.logLevel = LogLevel::Debug;
    s.tunEnable = true;
    const auto j = configsJson(s);
    EXPECT_EQ(
        toText(j),
        R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7890,"allow-lan":false,)"
        R"("bind-address":"*","mode":"Global","log-level":"debug","ipv6":false,"tun":{"enable":true}})");
}

TEST(ControllerJsonTest, ProxiesKeepEngineOrderAndGroupFields) {
    // Names are escaped as JSON keys; a repeated name is written once (the first).
    ProxyInfo direct{"DIRECT", "Direct", true, {}, false, {}, {}};
    ProxyInfo zeta{"zeta", "Shadowsocks", false, {{sys_days{2024y / May / 1} + 8h, 120}}, false, {},
                   {}};
    // The fifth value, true here, is what adds "now" and "all" to the entry; the entries built
    // with false have neither key.
    ProxyInfo alpha{"alpha", "Selector", false, {}, true, "zeta", {"zeta", "DIRECT"}};
    // Repeats the name zeta with another type, so the expected text shows which of the two was
    // kept: Shadowsocks, the earlier one.
    ProxyInfo duplicate{"zeta", "Http", false, {}, false, {}, {}};
    const auto text = proxiesText({direct, zeta, alpha, duplicate});
    // Parsing with exceptions off yields a discarded value on bad JSON. That alone would not
    // reveal a repeated key, which a parser accepts, hence the comparison of the full text as
    // well.
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
    EXPECT_EQ(
        text,
        R"({"proxies":{"DIRECT":{"name":"DIRECT","type":"Direct","udp":true,"history":[]},)"
        R"("zeta":{"name":"zeta","type":"Shadowsocks","udp":false,"history":[{"time":"2024-05-01T08:00:00.000Z","delay":120}]},)"
        R"("alpha":{"name":"alpha","type":"Selector","udp":false,"history":[],"now":"zeta","all":["zeta","DIRECT"]}}})");
}

TEST(ControllerJsonTest, ProxiesTextMatchesTheEntryShape) {
    // The byte 0xff cannot occur in UTF-8, so the last member name has to change on its way out.
    // The history has two samples, one with delay 0, which must be kept like any other.
    ProxyInfo group{
        "g",           "Selector",
        true,          {{sys_days{2024y / May / 1}, 0}, {sys_days{2024y / May / 2}, 99}},
        true,          "x",
        {"x", "y\xff"}};
    const auto parsed = Json::parse(proxiesText({group}), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    const Json expected = {
        {"name", "g"},
        {"type", "Selector"},
        {"udp", true},
        {"history", Json::array({Json{{"time", "2024-05-01T00:00:00.000Z"}, {"delay", 0}},
                                 Json{{"time", "2024-05-02T00:00:00.000Z"}, {"delay", 99}}})},
        {"now", "x"},
        {"all", Json::array({"x", "y\xef\xbf\xbd"})}};  // invalid UTF-8 replaced
    EXPECT_EQ(parsed["proxies"]["g"], expected);
    // A single proxy's reply is the same entry.
    EXPECT_EQ(Json::parse(proxyText(group)), expected);
}

TEST(ControllerJsonTest, ProxyNamesAreEscapedAsKeys) {
    ProxyInfo odd{"say \"hi\"\\ \n 日本", "Http", false, {}, false, {}, {}};
    const auto parsed = Json::parse(proxiesText({odd}), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    // The name must survive the round trip unchanged: quotes, backslash, line break and non-ASCII
    // letters are escaped on writing and restored on parsing.
    EXPECT_EQ(parsed["proxies"].begin().key(), odd.name);
}

TEST(ControllerJsonTest, ConnectionMetadataHasAllTenKeysWithTextPorts) {
    ConnectionInfo c;
    c.id = "c1";
    c.upload = 10;
    c.download = 20;
    c.chains = {"HK 01", "Proxy"};
    c.rule = "DomainSuffix";
    c.rulePayload = "example.com";
    c.metadata.type = InboundType::Socks5;
    c.metadata.sourceIp = boost::asio::ip::make_address("127.0.0.1");
    c.metadata.sourcePort = 50000;
    c.metadata.destination.host = "example.com";
    c.metadata.destination.port = 443;
    const auto j = connectionJson(c);
    const auto& md = j["metadata"];
    // An exact count, so a key added to the metadata fails this test as surely as one left out.
    ASSERT_EQ(md.size(), 10u);
    EXPECT_EQ(md["network"], "tcp");
    EXPECT_EQ(md["type"], "SOCKS5");
    EXPECT_EQ(md["host"], "example.com");
    // No process has been set yet: the key is still present, with empty text.
    EXPECT_EQ(md["processPath"], "");
    EXPECT_EQ(md["sourceIP"], "127.0.0.1");
    EXPECT_EQ(md["sourcePort"], "50000");
    // The destination is a domain that has not been resolved, so there is no address to report.
    EXPECT_EQ(md["destinationIP"], "");
    EXPECT_EQ(md["destinationPort"], "443");
    EXPECT_EQ(md["dnsMode"], "normal");
    EXPECT_EQ(md["specialProxy"], "");
    EXPECT_EQ(j["chains"], Json::array({"HK 01", "Proxy"}));
    // The start time was never set, and its default is the epoch.
    EXPECT_EQ(j["start"], "1970-01-01T00:00:00.000Z");

    // An address destination reports its IP; a domain that was resolved reports the result.
    c.metadata.destination.host.clear();
    c.metadata.destination.ip = boost::asio::ip::make_address("::1");
    EXPECT_EQ(connectionJson(c)["metadata"]["destinationIP"], "::1");
    c.metadata.destination.host = "example.com";
    // destination.ip still holds ::1 from the step before. With a host present again, the resolved
    // address is the one reported.
    c.metadata.resolvedIp = boost::asio::ip::make_address("93.184.216.34");
    EXPECT_EQ(connectionJson(c)["metadata"]["destinationIP"], "93.184.216.34");

    // The program behind the connection, once looked up; a lookup that found none reports "".
    c.metadata.process = std::make_shared<const ProcessInfo>(ProcessInfo{"/usr/bin/curl", "curl"});
    EXPECT_EQ(connectionJson(c)["metadata"]["processPath"], "/usr/bin/curl");
    EXPECT_EQ(connectionJson(c)["metadata"].size(), 10u);
    // A non-null pointer to an empty ProcessInfo, unlike the null pointer at the start of the
    // test; both must read as "".
    c.metadata.process = std::make_shared<const ProcessInfo>();
    EXPECT_EQ(connectionJson(c)["metadata"]["processPath"], "");
}

TEST(ControllerJsonTest, SnapshotTrafficAndLogShapes) {
    ConnectionsSnapshot s;
    s.uploadTotal = 5;
    s.downloadTotal = 7;
    // With no connections the list is an empty array, neither null nor left out.
    EXPECT_EQ(toText(snapshotJson(s)), R"({"downloadTotal":7,"uploadTotal":5,"connections":[]})");
    EXPECT_EQ(toText(trafficJson({3, 4})), R"({"up":3,"down":4})");
    EXPECT_EQ(toText(logJson({LogLevel::Warning, "x"})), R"({"type":"warning","payload":"x"})");
}

TEST(ControllerJsonTest, InvalidUtf8IsReplacedNotThrown) {
    // The library's default dump throws on bytes that are not UTF-8, so toText has to replace
    // them; otherwise a single odd log line would raise an exception.
    const auto text = toText(logJson({LogLevel::Info, std::string("bad \xff\xfe name")}));
    EXPECT_NE(text.find("bad "), std::string::npos);
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
}

// The body the client sends: every key present, null meaning unchanged.
TEST(ConfigPatchTest, NullsLeaveSettingsUnchanged) {
    const auto parsed = parseConfigPatch(
        R"({"mixed-port":null,"redir-port":null,"tproxy-port":null,"allow-lan":null,"mode":"Global",)"
        R"("log-level":null,"ipv6":null,"tun":null})");
    // The message after << is evaluated only if the check fails. The variant then holds the error
    // text, so the std::get is valid.
    ASSERT_TRUE(std::holds_alternative<GeneralPatch>(parsed)) << std::get<std::string>(parsed);
    const auto& p = std::get<GeneralPatch>(parsed);
    EXPECT_EQ(p.mode, Mode::Global);
    // Empty means "leave as it is", which is not the same as a port of 0 or a flag set to false.
    EXPECT_FALSE(p.mixedPort);
    EXPECT_FALSE(p.allowLan);
    EXPECT_FALSE(p.logLevel);
    EXPECT_FALSE(p.tunEnable);
}

TEST(ConfigPatchTest, ReadsEveryField) {
    // Port 0 and port 65535 are both accepted, and the key the parser does not know is passed over
    // without an error.
    const auto parsed = parseConfigPatch(
        R"({"mixed-port":7891,"redir-port":0,"tproxy-port":65535,"allow-lan":true,"mode":"direct",)"
        R"("log-level":"error","ipv6":true,"tun":{"enable":true},"unknown-key":[1,2]})");
    ASSERT_TRUE(std::holds_alternative<GeneralPatch>(parsed)) << std::get<std::string>(parsed);
    const auto& p = std::get<GeneralPatch>(parsed);
    EXPECT_EQ(p.mixedPort, 7891);
    // The optional holds a value, and that value is 0: a request to set the port to 0, not to
    // leave it alone.
    EXPECT_EQ(p.redirPort, 0);
    EXPECT_EQ(p.tproxyPort, 65535);
    EXPECT_EQ(p.allowLan, true);
    EXPECT_EQ(p.mode, Mode::Direct);
    EXPECT_EQ(p.logLevel, LogLevel::Error);
    EXPECT_EQ(p.ipv6, true);
    EXPECT_EQ(p.tunEnable, true);
}

// One row of the table below: a request body that must be refused, and a piece of text that the
// error message has to contain.
struct BadPatch {
    const char* body;
    const char* mentions;
};

class BadPatchTest : public ::testing::TestWithParam<BadPatch> {};

// Runs once per row. Only a part of the message is compared, so its wording may change as long as
// it still names the key, the value or the kind of fault.
TEST_P(BadPatchTest, IsRefusedWithAMessageNamingTheProblem) {
    const auto parsed = parseConfigPatch(GetParam().body);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << GetParam().body;
    EXPECT_NE(std::get<std::string>(parsed).find(GetParam().mentions), std::string::npos)
        << std::get<std::string>(parsed);
}

// The rows go from text that is not JSON, through JSON that is not an object, to single keys with
// a wrong type, range or name. Numbers must be whole: 7890.5 and 1e10 are refused, as is the
// quoted "7890". The last two rows hold keys that configsJson writes but a patch may not set; they
// are refused, whereas an unknown key is ignored.
INSTANTIATE_TEST_SUITE_P(Table, BadPatchTest,
                         ::testing::Values(BadPatch{"", "JSON"}, BadPatch{"{", "JSON"},
                                           BadPatch{"[]", "object"}, BadPatch{"null", "object"},
                                           BadPatch{R"({"mixed-port":"7890"})", "mixed-port"},
                                           BadPatch{R"({"mixed-port":7890.5})", "mixed-port"},
                                           BadPatch{R"({"mixed-port":65536})", "mixed-port"},
                                           BadPatch{R"({"mixed-port":-1})", "mixed-port"},
                                           BadPatch{R"({"redir-port":true})", "redir-port"},
                                           BadPatch{R"({"tproxy-port":1e10})", "tproxy-port"},
                                           BadPatch{R"({"allow-lan":"yes"})", "allow-lan"},
                                           BadPatch{R"({"ipv6":1})", "ipv6"},
                                           BadPatch{R"({"mode":"script"})", "script"},
                                           BadPatch{R"({"mode":1})", "mode"},
                                           BadPatch{R"({"log-level":"loud"})", "loud"},
                                           BadPatch{R"({"tun":true})", "tun"},
                                           BadPatch{R"({"tun":{"enable":"on"}})", "tun"},
                                           BadPatch{R"({"port":8080})", "port"},
                                           BadPatch{R"({"socks-port":1080})", "socks-port"}));

}  // namespace
}  // namespace clash::controller
