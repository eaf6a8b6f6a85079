// The service over real HTTP on 127.0.0.1: the client's whole path from the cloud document to a
// downloaded subscription, the error answers it classifies, and hostile input.
#include "dev_service.hpp"
#include "http_server.hpp"
#include "http_test_client.hpp"
#include "password_hash.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <random>
#include <thread>

namespace orvane::devservice {
namespace {

namespace fs = std::filesystem;
using test::Headers;
using test::httpRequest;
using test::rawExchange;
using test::TestResponse;
using namespace std::string_literals;

// Must stay equal to max_failed_logins and failed_login_window_seconds in the JSON that SetUp
// parses. The lockout test counts its attempts and moves its clock by these two constants, so a
// change on one side alone breaks it.
constexpr int maxFailures = 5;
constexpr int windowSeconds = 600;

// Opened in binary mode and read byte by byte, so NUL bytes and line ends arrive unchanged. A file
// that can't be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses without exceptions: bad text yields a discarded value and a test failure that prints the
// body. The discarded value is still returned, so callers that index into it need to check its
// shape first.
Json parseJson(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << body;
    return j;
}

// Builds the body through the JSON library, so quotes or blanks in the arguments are escaped.
// Registration and sign-in share this one shape, including the fields that are left empty here.
std::string loginBody(std::string_view email, std::string_view password) {
    return Json{{"email", email},
                {"password", password},
                {"recaptchaData", ""},
                {"inviteCode", ""},
                {"imei", "dev-1"}}
        .dump();
}

// "upload=..; download=..; ..." into key -> value.
std::map<std::string, std::int64_t> parseUserinfo(const std::string& value) {
    std::map<std::string, std::int64_t> out;
    std::size_t start = 0;
    // The bound is <= so that an empty value still makes one pass. With no further ';' the end is
    // clamped to the size, and start then becomes size + 1, which stops the loop. For "upload=111;
    // download=222" the first part ends at 10 and the next starts at 11 with a blank, which is
    // stripped.
    while (start <= value.size()) {
        const auto end = std::min(value.find(';', start), value.size());
        std::string part = value.substr(start, end - start);
        // For a part with nothing but blanks, find_first_not_of gives npos and the erase empties
        // it; with no '=' it is then skipped.
        part.erase(0, part.find_first_not_of(' '));
        const auto eq = part.find('=');
        if (eq != std::string::npos) {
            std::int64_t n = 0;
            const auto digits = part.substr(eq + 1);
            // A value that doesn't start with a number leaves n at 0, so the key is still
            // recorded, with 0.
            std::from_chars(digits.data(), digits.data() + digits.size(), n);
            out[part.substr(0, eq)] = n;
        }
        start = end + 1;
    }
    return out;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the '%': in "a%20" the '%' is at 1 and 1 + 2 < 4
        // holds. A '%' too near the end is copied as it stands. Two characters that aren't hex
        // make std::stoi throw, which fails the test.
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Gives each test its own folder, database, service and listening server, so accounts and failed
// sign-ins don't carry over from one test to the next. Requests go through a real socket to port_,
// while the test can still reach service_, config_ and dir_ directly to look at the database or to
// build a second service.
class ServiceHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes that run side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("devservice-test-" + randomHex(8));
        fs::create_directories(dir_);
        // A stand-in GeoIP file with every byte value, larger than any single socket buffer.
        std::mt19937 gen(42);
        // 3,145,745 bytes; the odd 17 leaves a partial last block however the file is split for
        // sending. The fixed seed gives the same bytes on each run, so a mismatch can be
        // reproduced.
        std::string bytes(3 * 1024 * 1024 + 17, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(gen());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the service or a test opens it.
        std::ofstream(dir_ / "Country.mmdb", std::ios::binary) << bytes;

        const Json document = Json::parse(R"({
          "listen": "127.0.0.1", "port": 0, "data_dir": "data", "mmdb_file": "Country.mmdb",
          "release": {"tag_name": "v9.8.7"},
          "traffic": {"upload": 111, "download": 222, "total": 1073741824, "expire_days": 30},
          "subscription": {
            "name": "Orvane加速器",
            "update_interval_hours": 24,
            "nodes": [
              {"name": "本地 SS", "type": "ss", "server": "127.0.0.1", "port": 8388, "cipher": "aes-128-gcm", "password": "pw"},
              {"name": "local-socks", "type": "socks5", "server": "127.0.0.1", "port": 1081}
            ]
          },
          "security": {"pbkdf2_iterations": 100000, "max_failed_logins": 5, "failed_login_window_seconds": 600},
          "limits": {"request_timeout_ms": 1500, "idle_timeout_ms": 1500, "header_limit": 8192, "body_limit": 65536}
        })");
        // The relative data_dir and mmdb_file are resolved against dir_, so what the service
        // writes and serves lies inside the folder that TearDown removes.
        config_ = parseConfig(document, dir_);
        // Two clocks are injected. The steady one follows clockSeconds_, so a test can pass a 600
        // second window without waiting; the second returns a constant, which makes the expiry an
        // exact number to compare.
        service_ = std::make_unique<DevService>(
            config_,
            [this] {
                return std::chrono::steady_clock::time_point(
                    std::chrono::seconds(clockSeconds_.load()));
            },
            [] { return std::int64_t{1'800'000'000}; });
        server_ = std::make_unique<HttpServer>(*service_, config_.limits, /*logRequests=*/false);
        // Port 0 lets the system choose a free port, known only once listen returns. The public
        // URL needs that port, so the order is listen, setPublicUrl, start: requests are then
        // answered with links that lead back to this server.
        port_ = server_->listen("127.0.0.1", 0);
        service_->setPublicUrl(publicUrlFor("127.0.0.1", port_));
        server_->start();
        base_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    }

    void TearDown() override {
        // The server was built on a reference to the service, so it has to go first; otherwise a
        // request still running could reach a destroyed service. The folder goes last, once the
        // database is closed.
        server_.reset();
        service_.reset();
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    TestResponse post(std::string_view path, std::string_view body) {
        return httpRequest(port_, "POST", path, body);
    }
    TestResponse get(std::string_view path, const Headers& headers = {}) {
        return httpRequest(port_, "GET", path, {}, headers);
    }
    TestResponse signUp(std::string_view email, std::string_view password) {
        return post("/api/v1/passport/auth/register", loginBody(email, password));
    }
    TestResponse signIn(std::string_view email, std::string_view password) {
        return post("/api/v1/passport/auth/login", loginBody(email, password));
    }
    // Returns an empty string when the answer has no data. ASSERT can't be used in a function that
    // returns a value, so callers that depend on the credential check it themselves.
    std::string authDataOf(const TestResponse& r) {
        const Json j = parseJson(r.body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return j.contains("data") ? j["data"].value("auth_data", "") : "";
    }
    // Checks the shape shared by the error answers: the status, a JSON content type and an object
    // with a non-empty text message. A failed ASSERT here leaves this helper only; the calling
    // test goes on.
    void expectMessage(const TestResponse& r, unsigned status) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_TRUE(r.header("content-type").value_or("").starts_with("application/json"))
            << r.body;
        const Json j = parseJson(r.body);
        ASSERT_TRUE(j.is_object()) << r.body;
        ASSERT_TRUE(j.contains("message") && j["message"].is_string()) << r.body;
        EXPECT_FALSE(j["message"].get<std::string>().empty());
    }
    // A liveness check used after bad input. The status is tested first, so the body is parsed
    // only for a 200 answer.
    bool serviceAnswers() {
        const TestResponse r = get("/vnn-pc.json");
        return r.status == 200 && parseJson(r.body).value("code", 0) == 1;
    }

    fs::path dir_;
    ServiceConfig config_;
    // Atomic because the test moves it forward while the server reads it from another thread.
    std::atomic<std::int64_t> clockSeconds_{1'000'000};
    std::unique_ptr<DevService> service_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::string base_;
};

TEST_F(ServiceHttp, CloudDocumentHasCodeOneAndTheSeventeenKeysInOrder) {
    const TestResponse r = get("/vnn-pc.json");
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(r.header("content-type").value_or("").starts_with("application/json"));
    const Json doc = parseJson(r.body);
    // Compared as a list, so a missing, extra or reordered key fails, not only a wrong value.
    const std::vector<std::string> keys{
        "baseURL",    "baseDYURL",     "mainregisterURL", "paymentURL",    "telegramurl", "kefuurl",
        "websiteURL", "crisptoken",    "ysxyurl",         "yhxyurl",       "disabletime", "banners",
        "message",    "updateVersion", "updateURL",       "updateContent", "code"};
    std::vector<std::string> got;
    for (const auto& [key, value] : doc.items())
        got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(doc["code"], 1);
    // The comparison with 1 above would also accept 1.0; this one insists on an integer in the
    // JSON.
    EXPECT_TRUE(doc["code"].is_number_integer());
    // base_ already ends in '/', so paths are appended without a leading one.
    EXPECT_EQ(doc["baseURL"], base_ + "api/v1/");
    EXPECT_EQ(doc["websiteURL"], base_);
    EXPECT_TRUE(doc["banners"].is_array());
    for (const auto& key : keys) {
        if (key != "banners" && key != "code") {
            EXPECT_TRUE(doc[key].is_string()) << key;
        }
    }
    // The configured tag is v9.8.7, so the leading v has to be dropped here, whereas the release
    // lookup returns the tag unchanged.
    EXPECT_EQ(doc["updateVersion"], "9.8.7");
}

TEST_F(ServiceHttp, RegisterSignInSubscribeAndDownloadTheProfile) {
    // Registered in mixed case and signed in below in lower case. The account answers under the
    // lower-case form, which is also what the subscription data reports.
    const TestResponse reg = signUp("New.User@Example.com", "s3cret-pass");
    ASSERT_EQ(reg.status, 200u) << reg.body;
    const Json regJson = parseJson(reg.body);
    EXPECT_EQ(regJson["status"], "success");
    EXPECT_FALSE(regJson["data"]["token"].get<std::string>().empty());
    const std::string firstAuth = regJson["data"]["auth_data"];
    EXPECT_FALSE(firstAuth.empty());

    // The registration already signs in; a sign-in gives another working credential.
    const TestResponse login = signIn("new.user@example.com", "s3cret-pass");
    const std::string auth = authDataOf(login);
    ASSERT_FALSE(auth.empty());
    EXPECT_NE(auth, firstAuth);
    EXPECT_EQ(parseJson(login.body)["status"], "success");

    const TestResponse sub = get("/api/v1/user/getSubscribe", {{"Authorization", auth}});
    ASSERT_EQ(sub.status, 200u) << sub.body;
    const Json subJson = parseJson(sub.body);
    EXPECT_EQ(subJson["status"], "success");
    // The message must be text even on success; an absent or null one fails here.
    ASSERT_TRUE(subJson["message"].is_string());
    const Json& data = subJson["data"];
    for (const char* key : {"token", "email", "uuid", "subscribe_url"})
        EXPECT_TRUE(data[key].is_string()) << key;
    for (const char* key : {"u", "d", "transfer_enable", "expired_at", "plan_id"})
        EXPECT_TRUE(data[key].is_number_integer()) << key;
    EXPECT_EQ(data["email"], "new.user@example.com");
    EXPECT_EQ(data["u"], 111);
    EXPECT_EQ(data["d"], 222);
    EXPECT_EQ(data["transfer_enable"], 1073741824);
    // The fixed clock plus the configured 30 days: 1,800,000,000 + 2,592,000 = 1,802,592,000.
    EXPECT_EQ(data["expired_at"], 1'800'000'000 + 30 * 86400);
    const Json& plan = data["plan"];
    for (const char* key :
         {"id", "group_id", "transfer_enable", "created_at", "updated_at", "sell"})
        EXPECT_TRUE(plan[key].is_number_integer()) << key;
    for (const char* key : {"show", "renew"})
        EXPECT_TRUE(plan[key].is_boolean()) << key;
    EXPECT_TRUE(plan["name"].is_string());
    EXPECT_TRUE(plan["prices"].is_object());
    EXPECT_TRUE(plan["tags"].is_array());
    // The first credential is still valid too.
    EXPECT_EQ(get("/api/v1/user/getSubscribe", {{"Authorization", firstAuth}}).status, 200u);

    const std::string url = data["subscribe_url"];
    const std::string prefix = base_ + "api/v1/client/subscribe?token=";
    // The length of prefix is used to cut out the token on the next line, so a URL with another
    // start has to end the test here.
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    EXPECT_EQ(url.substr(prefix.size()), data["token"].get<std::string>());

    const TestResponse profile = get(url.substr(base_.size() - 1));
    ASSERT_EQ(profile.status, 200u) << profile.body;
    // Exactly one of each header. These checks also guard the lines below, which dereference the
    // optional returned by header().
    ASSERT_EQ(profile.headerCount("content-disposition"), 1u);
    ASSERT_EQ(profile.headerCount("subscription-userinfo"), 1u);
    ASSERT_EQ(profile.headerCount("profile-update-interval"), 1u);
    const std::string disposition = *profile.header("content-disposition");
    const std::string marker = "filename*=UTF-8''";
    ASSERT_NE(disposition.find(marker), std::string::npos) << disposition;
    // The name holds non-ASCII text, so it travels percent-encoded after the marker and has to
    // decode to the configured bytes.
    EXPECT_EQ(percentDecode(disposition.substr(disposition.find(marker) + marker.size())),
              "Orvane加速器");
    const auto info = parseUserinfo(*profile.header("subscription-userinfo"));
    EXPECT_EQ(info.at("upload"), 111);
    EXPECT_EQ(info.at("download"), 222);
    EXPECT_EQ(info.at("total"), 1073741824);
    // The header and the account data must agree on the expiry, since they report the same
    // subscription by two routes.
    EXPECT_EQ(info.at("expire"), data["expired_at"].get<std::int64_t>());
    EXPECT_EQ(*profile.header("profile-update-interval"), "24");

    const YAML::Node yaml = YAML::Load(profile.body);
    ASSERT_EQ(yaml["proxies"].size(), 2u);
    EXPECT_EQ(yaml["proxies"][0]["name"].as<std::string>(), "本地 SS");
    EXPECT_EQ(yaml["proxies"][0]["type"].as<std::string>(), "ss");
    EXPECT_EQ(yaml["proxies"][0]["port"].as<int>(), 8388);
    EXPECT_EQ(yaml["proxies"][1]["name"].as<std::string>(), "local-socks");
    const YAML::Node group = yaml["proxy-groups"][0];
    EXPECT_EQ(group["name"].as<std::string>(), "Proxy");
    EXPECT_EQ(group["type"].as<std::string>(), "select");
    std::vector<std::string> members;
    for (const auto& m : group["proxies"])
        members.push_back(m.as<std::string>());
    // The group lists the nodes in configured order and then DIRECT. The catch-all rule checked
    // next names this group, so both have to keep the name Proxy.
    EXPECT_EQ(members, (std::vector<std::string>{"本地 SS", "local-socks", "DIRECT"}));
    EXPECT_EQ(yaml["rules"][0].as<std::string>(), "MATCH,Proxy");
}

TEST_F(ServiceHttp, WrongPasswordAndUnknownAccountAnswer422Alike) {
    ASSERT_EQ(signUp("a@example.com", "right-pass").status, 200u);
    const TestResponse wrong = signIn("a@example.com", "wrong-pass");
    expectMessage(wrong, 422);
    // The same status and text as for an unknown address below, so the answer doesn't tell whether
    // an account exists.
    EXPECT_EQ(parseJson(wrong.body)["message"], "邮箱或密码错误");
    const TestResponse unknown = signIn("nobody@example.com", "whatever");
    expectMessage(unknown, 422);
    EXPECT_EQ(parseJson(unknown.body)["message"], "邮箱或密码错误");
    // Passwords are taken as sent: surrounding blanks make a different password.
    expectMessage(signIn("a@example.com", " right-pass"), 422);
    // The address, unlike the password, is trimmed and lower-cased before the lookup. Only two
    // failures came before this for the account, below the limit of five, so the lockout plays no
    // part.
    EXPECT_EQ(signIn(" A@Example.COM ", "right-pass").status, 200u);
}

TEST_F(ServiceHttp, DuplicateRegistrationIs400WhateverTheLetterCase) {
    ASSERT_EQ(signUp("dup@example.com", "password1").status, 200u);
    // The variants differ in case and outer blanks and come down to one stored address. Each
    // carries a new password, so the sign-ins afterwards can show that a refused registration
    // changed nothing.
    for (const char* email : {"dup@example.com", "DUP@example.com", "  dup@Example.com "}) {
        const TestResponse r = signUp(email, "password2");
        expectMessage(r, 400);
        EXPECT_EQ(parseJson(r.body)["message"], "该邮箱已被注册") << email;
    }
    // The first password still holds.
    EXPECT_EQ(signIn("dup@example.com", "password1").status, 200u);
    expectMessage(signIn("dup@example.com", "password2"), 422);
}

// One request body that must be refused; name only labels the failure output.
struct BadBody {
    const char* name;
    std::string body;
};

TEST_F(ServiceHttp, MalformedAccountRequestsAre400WithAMessage) {
    // 30,000 opening and 30,000 closing brackets make 60,000 bytes. That is under the body limit
    // of 65,536, so the nesting has to be dealt with after the body is accepted and can't be
    // turned away as too large.
    std::string deep(30000, '[');
    deep += std::string(30000, ']');
    const std::vector<BadBody> cases{
        {"empty body", ""},
        {"not JSON", "email=a@b.com&password=x"},
        {"truncated JSON", R"({"email": "a@b.com", "password": )"},
        {"array", R"(["a@b.com", "pw"])"},
        {"string", R"("a@b.com")"},
        {"null", "null"},
        {"missing password", R"({"email": "a@b.com"})"},
        {"missing email", R"({"password": "secret12"})"},
        {"email not text", R"({"email": 12, "password": "secret12"})"},
        {"password not text", R"({"email": "a@b.com", "password": ["x"]})"},
        {"empty email", R"({"email": "  ", "password": "secret12"})"},
        {"empty password", R"({"email": "a@b.com", "password": ""})"},
        {"invalid email", R"({"email": "not-an-email", "password": "secret12"})"},
        {"two at signs", R"({"email": "a@b@c.com", "password": "secret12"})"},
        {"no domain dot", R"({"email": "a@localhost", "password": "secret12"})"},
        {"blank inside", R"({"email": "a b@c.com", "password": "secret12"})"},
        {"imei not text", R"({"email": "a@b.com", "password": "secret12", "imei": {}})"},
        {"invite not text", R"({"email": "a@b.com", "password": "secret12", "inviteCode": 5})"},
        {"huge password", Json{{"email", "a@b.com"}, {"password", std::string(5000, 'x')}}.dump()},
        {"invalid UTF-8", std::string("{\"email\": \"a\xff@b.com\", \"password\": \"secret12\"}")},
        {"deep nesting", deep},
    };
    for (const char* path : {"/api/v1/passport/auth/register", "/api/v1/passport/auth/login"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.name);
            expectMessage(post(path, c.body), 400);
        }
    }
    // Five characters are too short for a new account, although the body itself is well formed.
    const TestResponse shortPassword = signUp("short@example.com", "12345");
    expectMessage(shortPassword, 400);
    EXPECT_TRUE(serviceAnswers());
}

TEST_F(ServiceHttp, RepeatedFailuresAnswer429WithRetryAfter) {
    ASSERT_EQ(signUp("victim@example.com", "the-password").status, 200u);
    ASSERT_EQ(signUp("other@example.com", "the-password").status, 200u);
    // The failure that reaches the limit still answers 422; the block shows from the sixth attempt
    // on.
    for (int i = 0; i < maxFailures; ++i)
        expectMessage(signIn("victim@example.com", "guess" + std::to_string(i)), 422);

    // While blocked, even the right password gets 429, so the answer gives no hint that it was
    // right. The address is written in another case to show that the count belongs to the account
    // and not to the spelling.
    for (const char* password : {"guess-more", "the-password"}) {
        SCOPED_TRACE(password);
        const TestResponse blocked = signIn("Victim@Example.com", password);
        expectMessage(blocked, 429);
        ASSERT_EQ(blocked.headerCount("retry-after"), 1u);
        const int seconds = std::stoi(*blocked.header("retry-after"));
        // A wait of 0 would invite an immediate retry, and one beyond 600 would outlast the
        // window.
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, windowSeconds);
    }
    // Other accounts are not affected.
    EXPECT_EQ(signIn("other@example.com", "the-password").status, 200u);

    // Once the window has passed, the right password works and clears the count.
    clockSeconds_ += windowSeconds;
    // The clock moved by exactly 600 seconds, so the block has ended at the boundary itself, not
    // one second later.
    EXPECT_EQ(signIn("victim@example.com", "the-password").status, 200u);
    expectMessage(signIn("victim@example.com", "wrong"), 422);
}

TEST_F(ServiceHttp, SubscriptionNeedsAKnownCredential) {
    ASSERT_EQ(signUp("owner@example.com", "password1").status, 200u);
    const std::string auth = authDataOf(signIn("owner@example.com", "password1"));
    // Reads the subscription token, which is a different value from the sign-in credential. It and
    // the token of the login answer are used below to show that neither can stand in for
    // auth_data.
    const Json info = parseJson(get("/api/v1/user/getSubscribe", {{"Authorization", auth}}).body);
    const std::string subToken = info["data"]["token"];
    const std::string loginToken =
        parseJson(signIn("owner@example.com", "password1").body)["data"]["token"];

    expectMessage(get("/api/v1/user/getSubscribe"), 403);
    // Near misses sit beside plain nonsense: one character too many, one too few, and a "Bearer "
    // prefix, since the header must hold the bare credential. The 600 character value tests
    // length, and the quoted one tests that the value isn't taken as SQL.
    const std::vector<std::string> wrong{"",
                                         "garbage",
                                         auth + "x",
                                         auth.substr(1),
                                         "Bearer " + auth,
                                         subToken,
                                         loginToken,
                                         std::string(600, 'a'),
                                         "' OR 1=1 --"};
    for (const auto& value : wrong) {
        SCOPED_TRACE(value);
        expectMessage(get("/api/v1/user/getSubscribe", {{"Authorization", value}}), 403);
    }
    // Each credential leads to its own account.
    ASSERT_EQ(signUp("second@example.com", "password2").status, 200u);
    const std::string auth2 = authDataOf(signIn("second@example.com", "password2"));
    EXPECT_EQ(
        parseJson(
            get("/api/v1/user/getSubscribe", {{"Authorization", auth2}}).body)["data"]["email"],
        "second@example.com");
    // Asked again after the second account signed in, to show that the newer session didn't take
    // over the older credential.
    EXPECT_EQ(
        parseJson(
            get("/api/v1/user/getSubscribe", {{"Authorization", auth}}).body)["data"]["email"],
        "owner@example.com");
}

TEST_F(ServiceHttp, UnknownSubscriptionTokenIs403) {
    // Covers a missing token, an empty one, a well-shaped but unknown one, an encoded NUL byte and
    // SQL text. They get the same answer, so the caller can't tell a malformed token from an
    // unknown one.
    for (const char* target :
         {"/api/v1/client/subscribe", "/api/v1/client/subscribe?token=",
          "/api/v1/client/subscribe?token=0123456789abcdef0123456789abcdef",
          "/api/v1/client/subscribe?token=%00", "/api/v1/client/subscribe?token='%20OR%201=1"}) {
        SCOPED_TRACE(target);
        const TestResponse r = get(target);
        expectMessage(r, 403);
        // A refusal must not carry traffic figures, which a client could take for a valid
        // subscription.
        EXPECT_FALSE(r.header("subscription-userinfo"));
    }
}

TEST_F(ServiceHttp, PasswordsAndCredentialsAreNeverStoredInClear) {
    const std::string password = "Very-Distinct-Passw0rd";
    // Two accounts with one password, so that the stored hashes can be compared with each other.
    ASSERT_EQ(signUp("p1@example.com", password).status, 200u);
    ASSERT_EQ(signUp("p2@example.com", password).status, 200u);
    const TestResponse login = signIn("p1@example.com", password);
    const std::string auth = authDataOf(login);
    const std::string token = parseJson(login.body)["data"]["token"];

    sqlite3* db = nullptr;
    // Opened read-only beside the running service, so the check looks at the live database and
    // can't alter it.
    ASSERT_EQ(sqlite3_open_v2(service_->databaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    std::vector<std::string> hashes;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT password_hash FROM users ORDER BY id", -1, &stmt, nullptr),
        SQLITE_OK);
    // SQLite's text pointer is valid only until the next step or finalize, so each value is copied
    // into a string at once.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    std::vector<std::string> sessionValues;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT auth_hash, token_hash FROM sessions", -1, &stmt, nullptr),
        SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        sessionValues.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sessionValues.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    ASSERT_EQ(hashes.size(), 2u);
    for (const auto& h : hashes) {
        EXPECT_TRUE(h.starts_with("pbkdf2-sha256$")) << h;
        // The prefix "pbkdf2-sha256$" is 14 characters long, so the count starts at 14. In
        // "pbkdf2-sha256$100000$..." the next '$' is at 20, and 20 - 14 gives the six digits.
        const auto iterations = std::stoll(h.substr(14, h.find('$', 14) - 14));
        EXPECT_GE(iterations, 100000);
        EXPECT_EQ(h.find(password), std::string::npos);
        // The absence of the password alone would also hold for a useless value; this shows that
        // the stored text still verifies it.
        EXPECT_TRUE(verifyPassword(password, h));
    }
    EXPECT_NE(hashes[0], hashes[1]);  // salted
    EXPECT_EQ(std::count(sessionValues.begin(), sessionValues.end(), auth), 0);
    EXPECT_EQ(std::count(sessionValues.begin(), sessionValues.end(), token), 0);
    // The credential is stored as its SHA-256 in hex, once for this sign-in. It also proves that
    // the two zero counts above searched the right rows.
    EXPECT_EQ(std::count(sessionValues.begin(), sessionValues.end(), sha256Hex(auth)), 1);

    // Nothing in the database files holds the password or the live credential.
    for (const auto& entry : fs::directory_iterator(service_->databaseFile().parent_path())) {
        // Reads the raw files of the whole folder, since SQLite may keep recent pages in a journal
        // beside the main file and the queries above don't show what is left in unused pages.
        const std::string bytes = readFile(entry.path());
        EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(auth), std::string::npos) << entry.path();
    }
    // The mask keeps only the group and other bits: mode 0600 gives none, while 0644 would leave
    // the read bits and fail.
    EXPECT_EQ(fs::status(service_->databaseFile()).permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(ServiceHttp, GeoipDownloadIsByteIdentical) {
    const std::string expected = readFile(dir_ / "Country.mmdb");
    const TestResponse r = get("/mmdb/Country.mmdb");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
    // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not three
    // megabytes of binary data.
    EXPECT_TRUE(r.body == expected) << "sizes " << r.body.size() << " / " << expected.size();

    // HEAD has to announce the full length yet send no body; a client would otherwise read stray
    // bytes as the next answer.
    const TestResponse head = httpRequest(port_, "HEAD", "/mmdb/Country.mmdb");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(head.body.empty());

    // Removed while the server runs: the next request must notice and answer 404, so the file
    // can't be taken for granted after start-up.
    fs::remove(dir_ / "Country.mmdb");
    expectMessage(get("/mmdb/Country.mmdb"), 404);
}

TEST_F(ServiceHttp, ReleaseLookupAnswersTagName) {
    const TestResponse r = get("/api/v1/releases/latest");
    ASSERT_EQ(r.status, 200u);
    const Json j = parseJson(r.body);
    EXPECT_EQ(j["tag_name"], "v9.8.7");
    EXPECT_EQ(j["html_url"], base_ + "releases/latest");
    // The second path is the one that html_url points to, so the link in the answer has to lead
    // somewhere.
    EXPECT_EQ(get("/releases/latest").status, 200u);
}

TEST_F(ServiceHttp, UnknownPathsAndMethodsAnswerJson) {
    expectMessage(get("/nothing-here"), 404);
    // A known path with the wrong method is 405, unlike the unknown path above. The PUT below also
    // has to name the permitted methods in Allow.
    expectMessage(get("/api/v1/passport/auth/login"), 405);
    const TestResponse put = httpRequest(port_, "PUT", "/vnn-pc.json", "{}");
    expectMessage(put, 405);
    EXPECT_TRUE(put.header("allow").has_value());
    expectMessage(httpRequest(port_, "DELETE", "/api/v1/user/getSubscribe"), 405);
}

// Bytes sent as they stand, without an HTTP client that would correct them. They are a std::string
// because a case may hold a NUL.
struct RawCase {
    const char* name;
    std::string bytes;
    const char* expectedStatus;  // nullptr: any answer or none, only the service must survive
};

TEST_F(ServiceHttp, HostileInputNeverBreaksTheService) {
    // The NUL case needs its s suffix: without it the text would end at the NUL and become a plain
    // unfinished request. The oversized length case declares 10,000,000 bytes but sends only a
    // few, so 413 has to come from the header alone, without waiting for the body.
    const std::vector<RawCase> cases{
        {"garbage line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n",
         "400"},
        {"bare newline", "\r\n\r\n", "400"},
        {"huge header",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
        {"many headers",
         [] {
             // Short lines that are harmless one by one; together the 2,000 come to over 22,000
             // bytes, well past the header limit of 8,192.
             std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 2000; ++i)
                 s += "X-H" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         "431"},
        {"body over the limit",
         "POST /api/v1/passport/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "10000000\r\n\r\n{\"email\":",
         "413"},
        {"chunked body over the limit",
         [] {
             std::string s =
                 "POST /api/v1/passport/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n";
             // Chunk sizes are hexadecimal, so 1000 means 4,096 bytes. Sixteen chunks reach the
             // limit of 65,536 exactly and the seventeenth passes it. No closing chunk is sent, so
             // the server has to count as it reads and can't wait for the end.
             for (int i = 0; i < 20; ++i)
                 s += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
             return s;
         }(),
         "413"},
        {"negative length",
         "POST /api/v1/passport/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
         "400"},
        {"two lengths",
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
        {"bad chunk size",
         "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"absolute target", "GET http://evil.example/vnn-pc.json HTTP/1.1\r\nHost: x\r\n\r\n",
         "400"},
        {"nul in target", "GET /vnn-pc.json\0x HTTP/1.1\r\nHost: x\r\n\r\n"s, "400"},
        {"bad percent", "GET /api/v1/client/subscribe?token=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
         nullptr},
        {"version 9", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", nullptr},
        {"half a request", "GET /vnn-pc.json HTTP/1.1\r\nHo", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = rawExchange(port_, c.bytes);
        // Required of each case, including those with no fixed status. Half a request ends this
        // way through the time-out.
        EXPECT_TRUE(result.closedByServer);
        if (c.expectedStatus) {
            EXPECT_TRUE(result.received.starts_with(std::string("HTTP/1.1 ") + c.expectedStatus))
                << result.received.substr(0, 200);
            EXPECT_NE(result.received.find("\"message\""), std::string::npos);
        }
        // ASSERT stops at the first case after which the service no longer answers, so the trace
        // names the input that caused it.
        ASSERT_TRUE(serviceAnswers());
    }
}

TEST_F(ServiceHttp, SilentConnectionsAreClosedAfterTheTimeout) {
    // The request time-out is 1.5 s here; the client would give up after 10 s.
    const auto silent = rawExchange(port_, "");
    EXPECT_TRUE(silent.closedByServer);
    // Nothing was asked, so the connection closes without an error answer.
    EXPECT_TRUE(silent.received.empty());
    // Here a request has begun but its headers never end. Only the closing is checked, so an error
    // answer before it is allowed.
    const auto slow = rawExchange(port_, "GET /vnn-pc.json HTTP/1.1\r\n");
    EXPECT_TRUE(slow.closedByServer);
    EXPECT_TRUE(serviceAnswers());
}

TEST_F(ServiceHttp, KeptAliveConnectionServesSeveralRequests) {
    // No Connection header: HTTP/1.1 keeps the connection open by default. The three requests go
    // out in one piece, so the server must keep the bytes that follow one request for the next.
    // The last asks to close, which ends the exchange without the idle time-out.
    const std::string request = "GET /vnn-pc.json HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto result = rawExchange(
        port_, request + request + "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t answers = 0;
    for (auto pos = result.received.find("HTTP/1.1 "); pos != std::string::npos;
         pos = result.received.find("HTTP/1.1 ", pos + 1))
        ++answers;
    // Counted by status lines, 200, 200 and 404: an error answer in the series doesn't lose its
    // place.
    EXPECT_EQ(answers, 3u);
    EXPECT_NE(result.received.find("HTTP/1.1 404"), std::string::npos);
    EXPECT_TRUE(result.closedByServer);
}

TEST_F(ServiceHttp, ExpectContinueIsHonoured) {
    const std::string body = loginBody("nobody@example.com", "pw123456");
    // The body goes out along with the headers, without waiting for the interim answer. The server
    // must still send 100 first and then judge the body; the 422 shows that it was read and that
    // the account is unknown.
    const auto result = rawExchange(
        port_,
        "POST /api/v1/passport/auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(result.received.starts_with("HTTP/1.1 100 Continue\r\n")) << result.received;
    EXPECT_NE(result.received.find("HTTP/1.1 422"), std::string::npos) << result.received;
}

TEST_F(ServiceHttp, ConcurrentRegistrationsOfOneEmailMakeOneAccount) {
    // Four threads register the same address at once. A separate look-up and insert would let two
    // of them through, so the counts check that exactly one wins.
    std::vector<std::thread> threads;
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Anything but 200 counts as refused; the sum of both counters is the number of
            // threads.
            const TestResponse r = signUp("race@example.com", "password1");
            (r.status == 200 ? created : refused)++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), 3);
}

// Opens a connection to the local server and sends nothing, so it takes up a place. The caller
// owns the descriptor and has to close it. Port and address are put into network byte order, as
// the socket interface requires.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST_F(ServiceHttp, ConnectionsBeyondTheLimitAreRefusedUntilOthersEnd) {
    ServiceConfig small = config_;
    // A folder of its own, since the fixture's service still has its database open in the other
    // one.
    small.dataDir = dir_ / "small";
    small.limits.maxConnections = 2;
    DevService service(small);
    // Declared after the service it refers to, so it is destroyed before it when the test ends.
    HttpServer server(service, small.limits, false);
    const std::uint16_t port = server.listen("127.0.0.1", 0);
    server.start();

    const int a = connectTo(port);
    const int b = connectTo(port);
    // Let the two idle connections be accepted first.
    const auto probe =
        rawExchange(port, "GET /vnn-pc.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // A refused connection is simply closed, with no status line. The idle pair holds both places
    // only until the 1.5 second time-out, so the probe has to follow at once.
    EXPECT_TRUE(probe.closedByServer);
    EXPECT_TRUE(probe.received.empty()) << probe.received.substr(0, 100);

    ::close(a);
    ::close(b);
    // The server notices the two closed connections a little later, so the request is repeated.
    // Fifty tries with pauses of 100 ms allow about five seconds and end at the first 200.
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        const auto r =
            rawExchange(port, "GET /vnn-pc.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        answered = r.received.starts_with("HTTP/1.1 200");
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answered);
}

TEST_F(ServiceHttp, AnExistingDataFolderKeepsItsModeANewOneIsPrivate) {
    ServiceConfig shared = config_;
    shared.dataDir = dir_ / "shared";
    fs::create_directories(shared.dataDir);
    // Mode 0755, readable by others, so a service that tightened an existing folder would be
    // noticed.
    fs::permissions(shared.dataDir, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    const auto before = fs::status(shared.dataDir).permissions();
    { DevService service(shared); }
    // The inner scope above has already closed the service, so this is the state it leaves behind.
    // The database file must be private even though its folder isn't.
    EXPECT_EQ(fs::status(shared.dataDir).permissions(), before);
    EXPECT_EQ(fs::status(shared.dataDir / "devservice.sqlite3").permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    ServiceConfig fresh = config_;
    // Neither level exists yet, so the service has to create the parent too; the mode is checked
    // on the innermost folder, which must be 0700.
    fresh.dataDir = dir_ / "fresh" / "nested";
    { DevService service(fresh); }
    EXPECT_EQ(fs::status(fresh.dataDir).permissions(), fs::perms::owner_all);
}

TEST_F(ServiceHttp, UnusableDataFolderIsAClearError) {
    // A regular file in place of a parent folder makes creating the data folder impossible
    // whatever the user's rights, so the test also works for root.
    std::ofstream(dir_ / "a-file") << "x";
    ServiceConfig broken = config_;
    broken.dataDir = dir_ / "a-file" / "data";
    // Braces matter: DevService(broken) as a statement would declare a new variable named broken
    // instead of constructing from the config.
    EXPECT_THROW(DevService{broken}, StoreError);
}

TEST_F(ServiceHttp, TheNpmGeoipDatabaseIsServedByteIdentical) {
    // The path is supplied by the build. Where the file hasn't been fetched the test is skipped,
    // not failed.
    const fs::path real = DEVSERVICE_NPM_MMDB;
    if (!fs::exists(real))
        GTEST_SKIP() << "no " << real << " (scripts/setup fetches it)";
    ServiceConfig withReal = config_;
    withReal.dataDir = dir_ / "real";
    // Set on the parsed config, so the file may lie outside dir_. The request path below stays the
    // same whatever file is configured.
    withReal.mmdbFile = real;
    DevService service(withReal);
    HttpServer server(service, withReal.limits, false);
    const std::uint16_t port = server.listen("127.0.0.1", 0);
    server.start();
    const TestResponse r = httpRequest(port, "GET", "/mmdb/Country.mmdb");
    ASSERT_EQ(r.status, 200u);
    const std::string expected = readFile(real);
    // The size is compared separately so that a truncated download shows as two numbers.
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected);
}

}  // namespace
}  // namespace orvane::devservice
