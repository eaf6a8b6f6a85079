// GET /proxies is written by hand into one string and kept between requests. These tests hold
// it to the serialiser every other reply uses (nlohmann's), byte for byte, and check that a
// kept listing never outlives a change in the engine.
#include "controller/api_handler.h"
#include "controller/controller_json.h"
#include "engine/engine.h"
#include "engine/running_config.h"
#include "handler_call.h"
#include "inbound/tun_inbound.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace clash::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The listing as one ordered JSON document built with nlohmann: an independent second opinion on
// the hand-written text.
Json referenceEntry(const ProxyInfo& p) {
    // The keys are compared byte for byte later, so the order of these assignments is part of the
    // expectation.
    Json j = Json::object();
    j["name"] = p.name;
    j["type"] = p.type;
    j["udp"] = p.udp;
    Json history = Json::array();
    for (const auto& record : p.history)
        history.push_back(Json{{"time", isoTime(record.time)}, {"delay", record.delay}});
    j["history"] = std::move(history);
    // Only groups carry now and all. An empty group still gets both, as "" and [].
    if (p.isGroup) {
        j["now"] = p.now;
        j["all"] = p.all;
    }
    return j;
}

std::string referenceListing(const std::vector<ProxyInfo>& proxies) {
    Json entries = Json::object();
    // The first proxy of a name wins. Without the check, the assignment would replace it with a
    // later one of the same name.
    for (const auto& p : proxies)
        if (!entries.contains(p.name))
            entries[p.name] = referenceEntry(p);
    Json root = Json::object();
    root["proxies"] = std::move(entries);
    return toText(root);
}

// Wraps the text as a single JSON string value, so the result includes the surrounding quotes.
std::string viaNlohmann(const std::string& text) {
    return toText(Json(text));
}

std::string viaAppend(const std::string& text) {
    // Starting from a filled string shows that appendJsonString() adds to its target instead of
    // overwriting it. The 7 characters of "prefix:" are cut off again before the comparison.
    std::string out = "prefix:";
    appendJsonString(out, text);
    EXPECT_EQ(out.rfind("prefix:", 0), 0u) << "the text before must stay";
    return out.substr(7);
}

// The 32 bytes below 0x20, which JSON requires to be escaped, and 0x7f, which it does not. The NUL
// at the front is kept because std::string stores its length.
std::string allControlCharacters() {
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text += static_cast<char>(c);
    text += '\x7f';
    return text;
}

TEST(JsonStringTest, MatchesNlohmannOnATableOfAwkwardTexts) {
    // The NUL text is given its length, 10, because a string built from the bare literal would end
    // after "nul".
    const std::vector<std::string> texts = {
        "",
        "plain",
        "say \"hi\"",
        "back\\slash\\",
        "\\\"",
        "/slash/",
        allControlCharacters(),
        std::string("nul\0inside", 10),
        "香港 01 | 日本 ⚡",
        "emoji 🇭🇰🚀😀",
        "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",  // edges
                                                                                          // of each
                                                                                          // length
        // Not UTF-8: each must come out as nlohmann's replacement, with what follows intact.
        "\xff",
        "bad \xff\xfe name",
        "\xc0\x80 overlong nul",
        "\xe0\x80\x80 overlong",
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80 above U+10FFFF",
        "\xf5\x80\x80\x80",
        "\x80 lone continuation",
        "cut at the end \xe6\x97",
        "cut in the middle \xe6\x97 then \"quoted\"",
        "\xf0\x9f\x98",
        "mixed \"\\\n\xe6\x97\xa5\xff\t",
    };
    for (const auto& text : texts)
        EXPECT_EQ(viaAppend(text), viaNlohmann(text)) << testing::PrintToString(text);
}

TEST(JsonStringTest, MatchesNlohmannOnRandomBytes) {
    // Bytes drawn mostly from the ranges where UTF-8 is decided, so both valid and broken
    // sequences of every length turn up often.
    std::mt19937 random(20240501);
    // These are the bytes around which the verdict on a sequence changes. For example, 0xc1 can
    // never start a character but 0xc2 can, and after 0xed the byte 0x9f is valid while 0xa0 would
    // make a surrogate.
    const std::vector<unsigned char> interesting = {
        0x00, 0x08, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
        0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    // Both ends are included, so empty texts turn up too, and the index below must stop at size()
    // - 1.
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, interesting.size() - 1);
    int invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto n = length(random);
        for (std::size_t i = 0; i < n; ++i)
            text += static_cast<char>(interesting[pick(random)]);
        const auto expected = viaNlohmann(text);
        // These three bytes are U+FFFD in UTF-8. The pool above has no 0xbd, so they cannot come
        // from the input, and finding them proves that something was replaced.
        if (expected.find("\xef\xbf\xbd") != std::string::npos)
            ++invalid;
        // ASSERT stops at the first mismatch instead of printing thousands of them.
        ASSERT_EQ(viaAppend(text), expected) << testing::PrintToString(text);
    }
    EXPECT_GT(invalid, 1000);  // the broken path was exercised too
}

// The calendar the C library keeps, as a second opinion on isoTime().
std::string libcTime(std::int64_t ms) {
    // Division truncates towards zero, so times before 1970 need the correction below. For -1 it
    // gives 0 seconds and -1 millisecond, which become -1 second and 999 milliseconds:
    // 1969-12-31T23:59:59.999Z. For -1000 the remainder is 0 and nothing needs correcting.
    auto seconds = static_cast<std::time_t>(ms / 1000);
    auto millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    // Gives UTC, so the time zone of the machine does not matter.
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return text;
}

TEST(IsoTimeTest, AgreesWithTheCLibraryAcrossTheCalendar) {
    // Pairs such as 86'399'999 and 86'400'000 sit on either side of midnight, where an error of
    // one in the day count would show.
    const std::vector<std::int64_t> table = {
        0,
        1,
        999,
        1000,
        86'399'999,
        86'400'000,
        951'782'400'000,     // 2000-02-29
        951'868'799'999,     // 2000-02-29T23:59:59.999
        4'107'542'400'000,   // 2100-03-01 (2100 is not a leap year)
        1'714'552'200'123,   // 2024-05-01T08:30:00.123
        9'200'000'000'000,   // 2261, near the end of system_clock's (nanosecond) range
        -9'200'000'000'000,  // 1678, near its start
        -1,
        -999,
        -1000,
        -86'400'001,
    };
    for (const auto ms : table)
        EXPECT_EQ(isoTime(system_clock::time_point{milliseconds{ms}}), libcTime(ms)) << ms;
    std::mt19937_64 random(7);
    // The limit of 9.2e12 milliseconds is 9.2e18 nanoseconds, just under the 9.223e18 that a
    // signed 64-bit count can hold. A wider range would overflow in a nanosecond time_point.
    std::uniform_int_distribution<std::int64_t> any(-9'200'000'000'000, 9'200'000'000'000);
    for (int i = 0; i < 20000; ++i) {
        const auto ms = any(random);
        ASSERT_EQ(isoTime(system_clock::time_point{milliseconds{ms}}), libcTime(ms)) << ms;
    }
    // Below a millisecond is cut off, as before: half a millisecond before the epoch is 0.
    EXPECT_EQ(isoTime(system_clock::time_point{} - microseconds{500}), "1970-01-01T00:00:00.000Z");
}

// Each entry brings a different difficulty: quotes, backslashes, control characters, bytes that
// are not UTF-8, an empty group, a repeated name. Both writers must agree on all of them in one
// document.
std::vector<ProxyInfo> awkwardProxies() {
    // 2024-05-01T08:30:00.123, so the milliseconds are not zero and must appear in the text.
    const auto t0 = sys_days{2024y / May / 1} + 8h + 30min + 123ms;
    std::vector<ProxyInfo> out;
    out.push_back({"DIRECT", "Direct", true, {}, false, {}, {}});
    out.push_back({"REJECT", "Reject", true, {}, false, {}, {}});
    out.push_back({"say \"hi\"", "Shadowsocks", true, {{t0, 120}, {t0 + 1s, 0}}, false, {}, {}});
    // The record lies 3650 days before t0, on 2014-05-04, to have a date in another year.
    out.push_back({"C:\\nodes\\01", "Trojan", false, {{t0 - 3650 * 24h, 65535}}, false, {}, {}});
    out.push_back({"香港 01", "Http", true, {}, false, {}, {}});
    out.push_back({"🇯🇵 Tokyo 🚀", "Socks5", false, {}, false, {}, {}});
    out.push_back({"tab\tnew\nline\x01\x1f\x7f", "Http", false, {{t0, 1}}, false, {}, {}});
    out.push_back({"broken \xff\xfe", "Http", false, {}, false, {}, {}});
    out.push_back({"a/b", "Http", false, {}, false, {}, {}});
    // Ten records one minute apart with delays 0, 37, 74 up to 333, so numbers of one, two and
    // three digits and the commas between records are covered.
    std::vector<DelayRecord> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back({t0 + i * 1min, i * 37});
    out.push_back({"选择 \"组\"",
                   "Selector",
                   true,
                   ten,
                   true,
                   "🇯🇵 Tokyo 🚀",
                   {"say \"hi\"", "C:\\nodes\\01", "香港 01", "🇯🇵 Tokyo 🚀",
                    "tab\tnew\nline\x01\x1f\x7f", "broken \xff\xfe", "a/b", "DIRECT"}});
    out.push_back({"empty group", "Fallback", false, {}, true, "", {}});
    out.push_back(
        {"say \"hi\"", "Http", false, {}, false, {}, {}});  // repeated: the first one stands
    out.push_back(
        {"GLOBAL", "Selector", true, {}, true, "DIRECT", {"DIRECT", "REJECT", "选择 \"组\""}});
    return out;
}

TEST(ProxiesListingTest, IsByteForByteTheDocumentNlohmannWrites) {
    const auto proxies = awkwardProxies();
    EXPECT_EQ(proxiesText(proxies), referenceListing(proxies));
    // Compared with a literal rather than the reference: with no proxies at all, the outer object
    // and its key are still written.
    EXPECT_EQ(proxiesText({}), R"({"proxies":{}})");
}

TEST(ProxiesListingTest, ManyProxiesStillMatch) {
    std::vector<ProxyInfo> proxies;
    const auto t0 = sys_days{2024y / May / 1};
    for (int i = 0; i < 500; ++i) {
        // Every seventh name has quotes to escape. For i = 14 the name is 节点 14 "q", udp is true
        // and 14 % 11 = 3 records follow, with delays 0, 14 and 28.
        ProxyInfo p{"节点 " + std::to_string(i) + (i % 7 == 0 ? " \"q\"" : ""),
                    "Shadowsocks",
                    i % 2 == 0,
                    {},
                    false,
                    {},
                    {}};
        for (int h = 0; h < i % 11; ++h)
            p.history.push_back({t0 + h * 1s + i * 1ms, h * i});
        proxies.push_back(std::move(p));
    }
    ProxyInfo group{"group", "Selector", false, {}, true, proxies[3].name, {}};
    // Filled before the group itself joins the list, so the group does not become its own member.
    for (const auto& p : proxies)
        group.all.push_back(p.name);
    proxies.push_back(group);
    EXPECT_EQ(proxiesText(proxies), referenceListing(proxies));
}

// The real engine behind the handler: the kept listing must follow every change at once.
class ListingFreshnessTest : public ::testing::Test {
protected:
    // The order matters: the profiles contain closedPort_, so the port is found first, and the
    // files must exist before the engine loads one.
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories.
        home_ = fs::temp_directory_path() /
                ("orvane-listing-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run with the same process id may have left behind if it ended before
        // TearDown().
        fs::remove_all(home_);
        fs::create_directories(home_ / "profiles");
        closedPort_ = closedPort();
        writeProfile("first.yaml", "选择 \"组\"");
        writeProfile("second.yaml", "other group");
        EngineOptions options;
        options.threads = 1;
        engine_ = makeEngine(std::move(options));
        engine_->setHomeDir(home_);
        handler_ = std::make_unique<ApiHandler>(engine_);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against
        // an engine without its profile.
        ASSERT_EQ(engine_->loadProfile(home_ / "profiles" / "first.yaml"), std::nullopt);
    }
    void TearDown() override {
        // The handler goes before the engine it was built on, and the directory goes last, once
        // the fixture has let go of both.
        handler_.reset();
        engine_.reset();
        fs::remove_all(home_);
    }

    // A loopback port with nothing listening: a delay test through it fails at once.
    static unsigned short closedPort() {
        boost::asio::io_context ioc;
        // Binding to port 0 makes the system pick a free port. The acceptor closes when the
        // function returns, so nothing listens there afterwards.
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::address_v4::loopback(), 0});
        return a.local_endpoint().port();
    }

    // A YAML double-quoted scalar.
    static std::string quoted(const std::string& text) {
        // Only quotes and backslashes are escaped: 选择 "组" becomes "选择 \"组\"". Control characters
        // would pass through unchanged, so group names given here must not contain any.
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    void writeProfile(const std::string& file, const std::string& groupName) {
        std::ofstream out(home_ / "profiles" / file);
        // The names are escaped twice, for C++ and for YAML. The file gets \" and \\, which YAML
        // reads as one quote and one backslash. All three nodes point at closedPort_, so no delay
        // test can succeed. The selection test expects the first member listed to be the group's
        // initial choice.
        out << "proxies:\n"
            << "  - {name: \"say \\\"hi\\\"\", type: ss, server: 127.0.0.1, port: " << closedPort_
            << ", cipher: aes-128-gcm, password: p}\n"
            << "  - {name: \"C:\\\\nodes\\\\01\", type: ss, server: 127.0.0.1, port: "
            << closedPort_ << ", cipher: aes-128-gcm, password: p}\n"
            << "  - {name: \"🇯🇵 Tokyo 🚀 香港\", type: ss, server: 127.0.0.1, port: " << closedPort_
            << ", cipher: aes-128-gcm, password: p}\n"
            << "proxy-groups:\n"
            << "  - name: " << quoted(groupName) << "\n    type: select\n    proxies:\n"
            << "      - \"say \\\"hi\\\"\"\n      - \"C:\\\\nodes\\\\01\"\n      - \"🇯🇵 Tokyo 🚀 "
               "香港\"\n"
            << "rules:\n  - MATCH,DIRECT\n";
    }

    static std::string percentEncoded(const std::string& text) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        // Works on bytes, and they must be unsigned: std::isalnum() must not be given a negative
        // value, and c >> 4 has to stay within 0 to 15. 选 is the bytes E9 80 89 and becomes
        // %E9%80%89, while a slash becomes %2F and so does not split the path.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
        return out;
    }

    ApiResponse call(std::string method, std::string target, std::string body = {}) {
        return testing_support::callHandler(*handler_, ioc_, std::move(method), std::move(target),
                                            std::move(body));
    }

    // Every use doubles as a freshness check. The comparison asks engine_ directly, not the engine
    // the handler was given, so it does not set off the hook of a RacingEngine. Nothing may change
    // the engine between the request and the comparison.
    Json listing() {
        const auto reply = call("GET", "/proxies");
        EXPECT_EQ(reply.status, 200);
        // What the engine reports right now, written afresh: the kept copy must equal it.
        EXPECT_EQ(reply.body, proxiesText(engine_->proxies()));
        return Json::parse(reply.body);
    }

    boost::asio::io_context ioc_;
    fs::path home_;
    unsigned short closedPort_ = 0;
    std::shared_ptr<EngineApi> engine_;
    std::unique_ptr<ApiHandler> handler_;
};

TEST_F(ListingFreshnessTest, ASelectionShowsInTheNextListing) {
    const std::string group = "选择 \"组\"";
    EXPECT_EQ(listing()["proxies"][group]["now"], "say \"hi\"");
    EXPECT_EQ(listing()["proxies"][group]["now"], "say \"hi\"");  // served from the kept copy

    // Each step is a real change, as the group starts on say "hi" and comes back to it last.
    // listing() runs after each step, so there is a kept copy to go stale before the next one.
    for (const std::string member : {"🇯🇵 Tokyo 🚀 香港", "C:\\nodes\\01", "say \"hi\""}) {
        ASSERT_EQ(
            call("PUT", "/proxies/" + percentEncoded(group), Json{{"name", member}}.dump()).status,
            204);
        EXPECT_EQ(listing()["proxies"][group]["now"], member);
    }
    // A group can be a member of another group: GLOBAL is switched to it by name.
    ASSERT_EQ(call("PUT", "/proxies/GLOBAL", Json{{"name", group}}.dump()).status, 204);
    EXPECT_EQ(listing()["proxies"]["GLOBAL"]["now"], group);

    // A refused selection changes nothing and the listing stays as it was.
    const auto before = call("GET", "/proxies").body;
    // "nobody" is not a member of the group. The bodies are compared as text, so even a change of
    // key order would show.
    EXPECT_EQ(
        call("PUT", "/proxies/" + percentEncoded(group), Json{{"name", "nobody"}}.dump()).status,
        400);
    EXPECT_EQ(call("GET", "/proxies").body, before);
}

TEST_F(ListingFreshnessTest, ADelayResultShowsInTheNextListing) {
    const std::string name = "🇯🇵 Tokyo 🚀 香港";
    EXPECT_TRUE(listing()["proxies"][name]["history"].empty());
    // The URL must be encoded because its colons and slashes stand inside a query value. Proxy and
    // target are both the closed port, so the test fails at once and does not use up the 2000 ms.
    const auto target = "/proxies/" + percentEncoded(name) + "/delay?timeout=2000&url=" +
                        percentEncoded("http://127.0.0.1:" + std::to_string(closedPort_) + "/");
    // The second round matters: the first one has left a kept listing with one record, and that
    // copy must give way to one with two.
    for (std::size_t round = 1; round <= 2; ++round) {
        const auto reply = call("GET", target);
        // Either failure status will do here. What counts is the record the failed test leaves in
        // the history, with delay 0.
        EXPECT_TRUE(reply.status == 503 || reply.status == 504)
            << reply.status << " " << reply.body;
        const auto history = listing()["proxies"][name]["history"];
        ASSERT_EQ(history.size(), round);
        EXPECT_EQ(history.back()["delay"], 0);
    }
    // The result must land on the tested proxy alone.
    EXPECT_TRUE(listing()["proxies"]["say \"hi\""]["history"].empty());
}

TEST_F(ListingFreshnessTest, ALoadedProfileReplacesTheListing) {
    // This request also makes the handler build a listing with the old group, so there is
    // something to replace.
    EXPECT_TRUE(listing()["proxies"].contains("选择 \"组\""));
    ASSERT_EQ(call("PUT", "/configs",
                   Json{{"path", (home_ / "profiles" / "second.yaml").string()}}.dump())
                  .status,
              204);
    const auto after = listing();
    EXPECT_FALSE(after["proxies"].contains("选择 \"组\""));
    EXPECT_TRUE(after["proxies"].contains("other group"));
    // A refused profile leaves the listing as it was.
    std::ofstream(home_ / "profiles" / "broken.yaml") << "proxies: [\n";
    // The file holds a list that is never closed, so it is not valid YAML. The temporary stream
    // above was destroyed at the end of its statement, which means the text is on disk before this
    // request reads it.
    EXPECT_EQ(call("PUT", "/configs",
                   Json{{"path", (home_ / "profiles" / "broken.yaml").string()}}.dump())
                  .status,
              400);
    EXPECT_EQ(listing(), after);
}

TEST_F(ListingFreshnessTest, ListingsBuiltOnOtherThreadsNeverHideASelection) {
    // Other threads keep listing (and so keep storing listings, some begun before a switch)
    // while this one switches; every switch must show in the listing asked for after it.
    const std::string group = "选择 \"组\"";
    const std::vector<std::string> members = {"say \"hi\"", "C:\\nodes\\01", "🇯🇵 Tokyo 🚀 香港"};
    std::atomic<bool> stop{false};
    std::atomic<int> listed{0};
    std::vector<std::thread> listers;
    for (int t = 0; t < 2; ++t) {
        listers.emplace_back([&] {
            // Each thread runs its own context. On a shared one, a thread could end up running the
            // others' requests, and restart() must not be called while another thread is in run().
            boost::asio::io_context ioc;
            while (!stop.load()) {
                // Only completion is counted. What these listings contain does not matter, as they
                // are there to compete with the main thread's requests.
                boost::asio::co_spawn(
                    ioc, handler_->handle({"GET", "/proxies", {}}),
                    [&](std::exception_ptr, ApiResponse) { listed.fetch_add(1); });
                // run() leaves the context stopped once it is out of work, so without a restart
                // the next round would return without doing anything.
                ioc.restart();
                ioc.run();
            }
        });
    }
    int stale = 0;
    // Goes round the three members, so i = 4 picks 4 % 3 = 1, the second one. The loop ends at the
    // first stale listing.
    for (int i = 0; i < 200 && stale == 0; ++i) {
        const auto& member = members[static_cast<std::size_t>(i) % members.size()];
        // Switches on the engine directly, so the handler sees no PUT and has to notice the change
        // by itself. EXPECT is used because ASSERT would leave the function with the threads
        // unjoined, and destroying a joinable std::thread ends the program.
        EXPECT_EQ(engine_->selectProxy(group, member), SelectResult::Ok);
        const auto reply = call("GET", "/proxies");
        if (Json::parse(reply.body)["proxies"][group]["now"] != member)
            ++stale;
        EXPECT_EQ(stale, 0) << "switch " << i << " to " << member
                            << " is not in the listing after it";
    }
    // The threads use stop, listed and handler_ by reference, so they must be joined before the
    // test returns.
    stop.store(true);
    for (auto& t : listers)
        t.join();
    // Shows that there was competition: with no finished listing on the other threads, the loop
    // above would have proved little.
    EXPECT_GT(listed.load(), 0);
}

// The real engine, except that one listing can be made to race a selection: the selection
// lands after the proxies were read and before the listing is finished.
class RacingEngine final : public EngineApi {
public:
    explicit RacingEngine(std::shared_ptr<EngineApi> inner) : inner_(std::move(inner)) {}

    mutable std::function<void()> duringNextListing;  // run once, inside the next proxies()

    boost::asio::any_io_executor executor() override { return inner_->executor(); }
    void setHomeDir(const fs::path& dir) override { inner_->setHomeDir(dir); }
    fs::path homeDir() const override { return inner_->homeDir(); }
    std::optional<std::string> startService() override { return inner_->startService(); }
    GeneralSettings general() const override { return inner_->general(); }
    std::optional<std::string> patchGeneral(const GeneralPatch& patch) override {
        return inner_->patchGeneral(patch);
    }
    std::optional<std::string> loadProfile(const fs::path& path) override {
        return inner_->loadProfile(path);
    }
    std::vector<ProxyInfo> proxies() const override {
        // Read before the hook runs, so the result is already out of date when it is returned. The
        // other way round, there would be no race to test.
        auto out = inner_->proxies();
        // The hook is taken out before it is called, so it runs once and may itself call proxies()
        // without recursing. The member is mutable because this method is const.
        if (auto hook = std::exchange(duringNextListing, nullptr))
            hook();
        return out;
    }
    std::optional<ProxyInfo> proxy(const std::string& name) const override {
        return inner_->proxy(name);
    }
    SelectResult selectProxy(const std::string& group, const std::string& member) override {
        return inner_->selectProxy(group, member);
    }
    // Must be forwarded although FakeEngine does without it. Otherwise callers would get the base
    // class's answer instead of the wrapped engine's revision.
    std::optional<std::uint64_t> proxiesRevision() const override {
        return inner_->proxiesRevision();
    }
    boost::asio::awaitable<std::pair<DelayResult, int>> testDelay(std::string name, std::string url,
                                                                  milliseconds timeout) override {
        return inner_->testDelay(std::move(name), std::move(url), timeout);
    }
    boost::asio::awaitable<std::pair<GroupDelayResult, std::vector<MemberDelay>>> testGroupDelay(
        std::string name, std::string url, milliseconds timeout) override {
        return inner_->testGroupDelay(std::move(name), std::move(url), timeout);
    }
    ConnectionsSnapshot connections() const override { return inner_->connections(); }
    bool closeConnection(const std::string& id) override { return inner_->closeConnection(id); }
    void closeAllConnections() override { inner_->closeAllConnections(); }
    TrafficSample traffic() const override { return inner_->traffic(); }
    std::shared_ptr<LogSubscription> subscribeLogs(LogLevel minimum) override {
        return inner_->subscribeLogs(minimum);
    }
    void log(LogLevel level, std::string payload) override {
        inner_->log(level, std::move(payload));
    }
    std::string version() const override { return inner_->version(); }

private:
    std::shared_ptr<EngineApi> inner_;
};

TEST_F(ListingFreshnessTest, ASelectionDuringAListingIsNotHiddenByIt) {
    const std::string group = "选择 \"组\"";
    auto racing = std::make_shared<RacingEngine>(engine_);
    // Requests now go through the wrapper, while engine_ is still the engine inside it. A
    // selection made on engine_ is therefore seen by both.
    handler_ = std::make_unique<ApiHandler>(racing);
    // Captures locals by reference, which holds because the hook is used up by the first request
    // below, while they are still alive.
    racing->duringNextListing = [&] { engine_->selectProxy(group, "C:\\nodes\\01"); };
    // This listing was read before the selection, so it shows the old choice...
    EXPECT_EQ(Json::parse(call("GET", "/proxies").body)["proxies"][group]["now"], "say \"hi\"");
    // ...and must not be handed out after it.
    EXPECT_EQ(listing()["proxies"][group]["now"], "C:\\nodes\\01");
}

}  // namespace
}  // namespace clash::controller
