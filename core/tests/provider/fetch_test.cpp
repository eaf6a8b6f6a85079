// The core's own downloads against a loopback server that answers as a test tells it: whole
// replies, error statuses, replies cut short, too large or never sent, and redirects.
#include "provider/fetch.h"
#include "peers.h"
#include "scripted_origin.h"

#include <gtest/gtest.h>

using namespace clash;
using namespace testpeers;
using namespace std::chrono_literals;

namespace {

// One row of the table. With an empty `error` the fetch has to end with status 200 and exactly
// `body`; otherwise `error` need only occur in the message, and the body has to be empty.
struct FetchCase {
    // Also the suffix of the gtest name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::pair<std::string, ScriptedOrigin::Reply>> replies;
    std::string path;
    FetchLimits limits;
    std::string error;  // a part of the error text; empty: success
    std::string body;
};

FetchLimits limits(std::size_t maxBytes, std::chrono::milliseconds timeout) {
    FetchLimits l;
    l.maxBytes = maxBytes;
    l.timeout = timeout;
    return l;
}

// Only the redirect rows pass a location. The mode comes before it, so they have to spell out
// Whole as well.
ScriptedOrigin::Reply reply(int status, std::string body,
                            ScriptedOrigin::Mode mode = ScriptedOrigin::Mode::Whole,
                            std::string location = {}) {
    return {status, "text/plain", std::move(body), mode, std::move(location)};
}

class Fetches : public ::testing::TestWithParam<FetchCase> {};

TEST_P(Fetches, EndAsTheServerAnswers) {
    const auto& c = GetParam();
    ScriptedOrigin origin;
    // Paths without a reply here are left to the server's own answer: the "missing" row scripts
    // nothing and expects a 404.
    for (const auto& [path, r] : c.replies)
        origin.set(path, r);
    boost::asio::io_context io;
    const Fetched f = runOn(io, fetchUrl(origin.url(c.path), c.limits));
    if (c.error.empty()) {
        EXPECT_EQ(f.error, "") << c.name;
        EXPECT_EQ(f.status, 200) << c.name;
        EXPECT_EQ(f.body, c.body) << c.name;
    } else {
        EXPECT_NE(f.error.find(c.error), std::string::npos) << c.name << ": " << f.error;
        // A failed fetch must not hand over what it had read so far, as in the cut_short and
        // too_large rows.
        EXPECT_TRUE(f.body.empty()) << c.name;
    }
}

const std::string kBody = "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n";

// The limits are chosen so that one bound ends each fetch: 1000 bytes against 100 for too_large,
// and 400 ms against a server that stays silent, with room for 1 << 20 bytes. That timeout is
// reported in whole seconds, rounded up, hence "within 1 s". The /loop reply points back to
// itself, so only the cap on redirects can end it, while /old takes a single hop and must return
// the body of /new.
INSTANTIATE_TEST_SUITE_P(
    Table, Fetches,
    ::testing::Values(FetchCase{"whole", {{"/sub", reply(200, kBody)}}, "/sub", {}, "", kBody},
                      FetchCase{
                          "forbidden", {{"/sub", reply(403, "no")}}, "/sub", {}, "HTTP 403", ""},
                      FetchCase{"missing", {}, "/sub", {}, "HTTP 404", ""},
                      FetchCase{"cut_short",
                                {{"/sub", reply(200, kBody, ScriptedOrigin::Mode::CutShort)}},
                                "/sub",
                                {},
                                "the download was cut short",
                                ""},
                      FetchCase{"too_large",
                                {{"/sub", reply(200, std::string(1000, 'x'))}},
                                "/sub",
                                limits(100, 10s),
                                "the download is larger than 100 bytes",
                                ""},
                      FetchCase{"silent",
                                {{"/sub", reply(200, kBody, ScriptedOrigin::Mode::Silent)}},
                                "/sub",
                                limits(1 << 20, 400ms),
                                "no complete answer within 1 s",
                                ""},
                      FetchCase{"redirect",
                                {{"/old", reply(302, "", ScriptedOrigin::Mode::Whole, "/new")},
                                 {"/new", reply(200, kBody)}},
                                "/old",
                                {},
                                "",
                                kBody},
                      FetchCase{"redirect_loop",
                                {{"/loop", reply(301, "", ScriptedOrigin::Mode::Whole, "/loop")}},
                                "/loop",
                                {},
                                "more than 5 redirects",
                                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fetch, ARefusedConnectionAndABadAddressSayWhy) {
    boost::asio::io_context io;
    // The port was free a moment ago and nothing is started on it, so the connection is refused at
    // once instead of timing out.
    const std::uint16_t closed = freePort();
    const Fetched refused =
        runOn(io, fetchUrl("http://127.0.0.1:" + std::to_string(closed) + "/x", {}));
    EXPECT_NE(refused.error.find("cannot connect to 127.0.0.1:" + std::to_string(closed)),
              std::string::npos)
        << refused.error;
    // The scheme alone has to be enough for the refusal; the message speaks of the address, not of
    // a connection.
    const Fetched bad = runOn(io, fetchUrl("ftp://127.0.0.1/x", {}));
    EXPECT_NE(bad.error.find("not an http or https address"), std::string::npos) << bad.error;
}

}  // namespace
