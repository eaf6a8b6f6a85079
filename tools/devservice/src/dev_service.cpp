/*
 * Turns a request's method and path into a response, using the user store for accounts and
 * sessions and the config for the rest. handle takes the mutex and calls route, which picks the
 * private method that fills in a body or names a file for the caller to stream. Signing in stores
 * a session; subscribeInfo finds the account through the authorization header and returns a URL
 * with the account's subscribe token, which subscriptionDownload exchanges for the YAML profile.
 * The private methods take no lock of their own, so they have to be reached through handle. URLs
 * are built at the time of the request, so setPublicUrl should run before clients are served.
 */
#include "dev_service.hpp"

#include "password_hash.hpp"
#include "subscription_profile.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <system_error>

#include <boost/url/parse.hpp>

namespace orvane::devservice {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxPasswordBytes = 1024;
constexpr std::size_t minPasswordBytes = 6;
constexpr std::size_t maxDeviceBytes = 256;
constexpr std::size_t credentialBytes = 32;  // random bytes behind auth_data and token

// The sizes are compared first because this form of std::equal reads b for as long as a lasts and
// would run past a shorter b. tolower needs the casts: a negative char is outside its range.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimAndLower(std::string_view s) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A practical check, not RFC 5322: one "@", a plain local part, a dotted domain.
bool validEmail(std::string_view email) {
    if (email.size() < 3 || email.size() > 254)
        return false;
    const auto at = email.find('@');
    // at is also the length of the local part: 0 means it is empty, and more than 64 bytes is
    // refused. The second search starts behind the first "@" to find another one.
    if (at == std::string_view::npos || at == 0 || at > 64 ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    const auto local = email.substr(0, at);
    const auto domain = email.substr(at + 1);
    for (const char ch : local) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses control characters, space and DEL; bytes from 0x80 pass, so a UTF-8 local part
        // is accepted.
        if (c <= 0x20 || c == 0x7f ||
            std::string_view("()<>[]\\,;:\"").find(ch) != std::string_view::npos)
            return false;
    }
    if (domain.size() < 3 || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
        domain.back() == '.' || domain.front() == '-' ||
        domain.find("..") != std::string_view::npos)
        return false;
    return std::all_of(domain.begin(), domain.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '-' || c == '.' || c >= 0x80;
    });
}

// Compact output on one line. With the replace handler, invalid UTF-8 becomes U+FFFD; the default
// handler would throw and turn the answer into a 500.
std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ApiResponse jsonAnswer(unsigned status, const Json& body) {
    ApiResponse r;
    r.status = status;
    r.body = dumpJson(body);
    return r;
}

// HTTP requires a 405 answer to name the permitted methods in an Allow header.
ApiResponse methodNotAllowed(std::string allow) {
    ApiResponse r = jsonMessage(405, "请求方法不被允许");
    r.headers.push_back({"allow", std::move(allow)});
    return r;
}

// A key that is present wins even when its value is null or empty; only a missing key gives the
// fallback.
Json valueOr(const Json& overrides, const char* key, Json fallback) {
    const auto it = overrides.find(key);
    return it == overrides.end() ? std::move(fallback) : *it;
}

}  // namespace

std::optional<std::string> ApiRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoreCase(h.name, name))
            return h.value;
    return std::nullopt;
}

ApiResponse jsonMessage(unsigned status, std::string_view message) {
    return jsonAnswer(status, Json{{"message", std::string(message)}});
}

// publicUrl_ and limiter_ are initialized from config_, not from the moved-from parameter, so
// config_ has to stay declared before them in the class. The address set here holds until
// setPublicUrl replaces it.
DevService::DevService(ServiceConfig config, LoginLimiter::Clock limiterClock, WallClock wallClock)
    : config_(std::move(config)),
      publicUrl_("http://" + config_.listenAddress + ":" + std::to_string(config_.port) + "/"),
      limiter_(config_.security.maxFailedLogins, config_.security.failedLoginWindow,
               std::move(limiterClock)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock([] {
          return static_cast<std::int64_t>(std::time(nullptr));
      })) {
    std::error_code ec;
    // create_directories returns false without an error when the folder already exists, so created
    // is true only for a folder made by this call.
    const bool created = fs::create_directories(config_.dataDir, ec);
    if (ec)
        throw StoreError("cannot create the data directory " + config_.dataDir.string() + ": " +
                         ec.message());
    // Only a folder made here is narrowed to its owner; an existing one (maybe shared) keeps its
    // mode.
    if (created)
        fs::permissions(config_.dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The database file lies in the data directory, so this must follow its creation.
    store_ = std::make_unique<UserStore>(databaseFile());
    // The profile does not depend on the account, so it is built once and reused for each
    // download.
    profileYaml_ = buildProfileYaml(config_.nodes, config_.rules);
    // Unknown accounts cost a hash check as well, so timing does not tell which e-mails exist.
    dummyHash_ = hashPassword(randomHex(16), config_.security.pbkdf2Iterations);
}

DevService::~DevService() = default;

fs::path DevService::databaseFile() const {
    return config_.dataDir / "devservice.sqlite3";
}

// URLs are made by plain concatenation, such as publicUrl_ + "api/v1/", so the trailing slash must
// be there. The lock keeps the string from changing while a request on another thread reads it.
void DevService::setPublicUrl(std::string url) {
    if (!url.ends_with('/'))
        url += '/';
    std::lock_guard lock(mutex_);
    publicUrl_ = std::move(url);
}

ApiResponse DevService::handle(const ApiRequest& request) {
    // Held for the whole request, password hashing and database work included, so requests run one
    // at a time. The mutex is not recursive: calling handle or setPublicUrl from inside a route
    // would deadlock.
    std::lock_guard lock(mutex_);
    ApiResponse response;
    try {
        response = route(request);
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the client gets a fixed message.
        std::cerr << "devservice: internal error: " << e.what() << std::endl;
        response = jsonMessage(500, "服务器内部错误");
    }
    response.headers.push_back({"x-content-type-options", "nosniff"});
    // Bodies built here can carry tokens and account data, so they must not be cached. A file
    // answer is left without the header.
    if (!response.file)
        response.headers.push_back({"cache-control", "no-store"});
    return response;
}

ApiResponse DevService::route(const ApiRequest& request) {
    // Accepts only a path with an optional query; a full URL or "*" as target gets the 400.
    const auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed)
        return jsonMessage(400, "请求地址无效");
    // path() is percent-decoded, so "/%76nn-pc.json" also matches "/vnn-pc.json". The comparisons
    // below are exact: a trailing slash leads to the 404.
    const std::string path = parsed->path();
    // HEAD takes the same way as GET and yields a full response; leaving out the body is up to the
    // sender.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";

    if (path == "/api/v1/passport/auth/login" || path == "/api/v1/passport/auth/register") {
        if (!post)
            return methodNotAllowed("POST");
        return signIn(request, path.ends_with("/register"));
    }

    // These routes need nothing from the request, so they share one signature and one method
    // check.
    ApiResponse (DevService::*handler)() const = nullptr;
    if (path == "/vnn-pc.json")
        handler = &DevService::cloudDocument;
    else if (path == "/mmdb/Country.mmdb")
        handler = &DevService::geoipDatabase;
    else if (path == "/api/v1/releases/latest")
        handler = &DevService::releaseLookup;
    else if (path == "/" || path == "/releases/latest")
        handler = &DevService::website;

    if (handler) {
        if (!get)
            return methodNotAllowed("GET, HEAD");
        return (this->*handler)();
    }
    if (path == "/api/v1/user/getSubscribe") {
        if (!get)
            return methodNotAllowed("GET, HEAD");
        return subscribeInfo(request);
    }
    if (path == "/api/v1/client/subscribe") {
        if (!get)
            return methodNotAllowed("GET, HEAD");
        std::string token;
        // The first "token" parameter counts and later ones are ignored. Without one the token
        // stays empty, which subscriptionDownload answers with 403.
        for (const auto param : parsed->params()) {
            if (param.key == "token") {
                token = param.value;
                break;
            }
        }
        return subscriptionDownload(token);
    }
    return jsonMessage(404, "接口不存在");
}

ApiResponse DevService::cloudDocument() const {
    const std::string& web = publicUrl_;
    const Json& c = config_.cloud;
    // "v1.2.3" becomes "1.2.3"; only one leading letter is removed. The result is merely the
    // default for updateVersion, and a configured value is used as written.
    std::string tag = config_.release.value("tag_name", std::string());
    if (tag.starts_with('v') || tag.starts_with('V'))
        tag.erase(0, 1);
    const Json release = config_.release;
    Json doc = Json::object();
    // baseURL, websiteURL and code are set outright; the other keys can be overridden from the
    // cloud settings. The order of these assignments is the key order in the output.
    doc["baseURL"] = web + "api/v1/";
    doc["baseDYURL"] = valueOr(c, "baseDYURL", web + "api/v1/");
    doc["mainregisterURL"] = valueOr(c, "mainregisterURL", web + "#/register");
    doc["paymentURL"] = valueOr(c, "paymentURL", web + "#/plan");
    doc["telegramurl"] = valueOr(c, "telegramurl", web + "telegram");
    doc["kefuurl"] = valueOr(c, "kefuurl", web + "support");
    doc["websiteURL"] = web;
    doc["crisptoken"] = valueOr(c, "crisptoken", "");
    doc["ysxyurl"] = valueOr(c, "ysxyurl", web + "privacy");
    doc["yhxyurl"] = valueOr(c, "yhxyurl", web + "terms");
    doc["disabletime"] = valueOr(c, "disabletime", "2099-12-31");
    doc["banners"] = valueOr(c, "banners", Json::array());
    doc["message"] = valueOr(c, "message", "OK");
    doc["updateVersion"] = valueOr(c, "updateVersion", tag);
    doc["updateURL"] = valueOr(c, "updateURL", web + "releases/latest");
    // Three steps: the configured text, else the release's body, else the fixed sentence.
    doc["updateContent"] =
        valueOr(c, "updateContent", release.value("body", std::string("发现新版本可用")));
    doc["code"] = 1;
    return jsonAnswer(200, doc);
}

// Login and registration share the checks down to the device length. The registering branch then
// returns on all its paths, so the code after it is login only.
ApiResponse DevService::signIn(const ApiRequest& request, bool registering) {
    // With exceptions off, broken JSON gives a discarded value and a 400; an exception would end
    // as a 500 in handle.
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object())
        return jsonMessage(400, "请求数据格式错误");
    const auto email = body.find("email");
    const auto password = body.find("password");
    if (email == body.end() || password == body.end() || !email->is_string() ||
        !password->is_string())
        return jsonMessage(400, "缺少邮箱或密码");
    // These fields may be missing or null, but another type than string is refused. Of the three,
    // only imei is used further on.
    for (const char* key : {"recaptchaData", "inviteCode", "imei"}) {
        const auto it = body.find(key);
        if (it != body.end() && !it->is_null() && !it->is_string())
            return jsonMessage(400, "请求参数类型错误");
    }
    const std::string account = trimAndLower(email->get_ref<const std::string&>());
    // A reference into body, so body has to outlive it. Unlike the e-mail, the password is not
    // trimmed or folded: spaces count.
    const std::string& secret = password->get_ref<const std::string&>();
    if (account.empty() || secret.empty())
        return jsonMessage(400, "邮箱和密码不能为空");
    if (!validEmail(account))
        return jsonMessage(400, "邮箱格式不正确");
    if (secret.size() > maxPasswordBytes)
        return jsonMessage(400, "密码过长");
    std::string device;
    if (const auto it = body.find("imei"); it != body.end() && it->is_string())
        device = it->get<std::string>();
    if (device.size() > maxDeviceBytes)
        return jsonMessage(400, "设备标识过长");

    if (registering) {
        // Checked for new accounts only. At login a short password goes on to the hash check and
        // fails like a wrong one, with 422.
        if (secret.size() < minPasswordBytes)
            return jsonMessage(400, "密码长度不能少于6位");
        // Finds a taken address before the costly hash is computed. An empty result from addUser
        // below gets the same answer.
        if (store_->findByEmail(account))
            return jsonMessage(400, "该邮箱已被注册");
        UserRecord user;
        user.email = account;
        user.passwordHash = hashPassword(secret, config_.security.pbkdf2Iterations);
        user.uuid = randomUuid();
        user.subscribeToken = randomHex(16);
        user.upload = config_.traffic.upload;
        user.download = config_.traffic.download;
        user.transferEnable = config_.traffic.total;
        user.createdAt = wallClock_();
        // Days to seconds: the default 365 days add 31,536,000.
        user.expiredAt = user.createdAt + config_.traffic.expireDays * 86400;
        const auto added = store_->addUser(user);
        if (!added)
            return jsonMessage(400, "该邮箱已被注册");
        std::cerr << "devservice: registered a new account" << std::endl;
        // Uses the record returned by addUser, because sessionAnswer needs the id and the local
        // user was never given one.
        return sessionAnswer(*added, device, "注册成功");
    }

    // Asked before the lookup and the hash check, so a blocked account costs neither, and even the
    // right password gets 429 until the wait is over. Failures are recorded for unknown addresses
    // too, so a 429 does not show that an account exists.
    if (const auto wait = limiter_.blockedFor(account)) {
        ApiResponse r =
            jsonMessage(429, "登录失败次数过多，请在" + std::to_string(wait->count()) + "秒后重试");
        r.headers.push_back({"retry-after", std::to_string(wait->count())});
        return r;
    }
    const auto user = store_->findByEmail(account);
    // For an unknown account the comma expression runs the check against dummyHash_ for its
    // duration alone and yields false whatever the result.
    const bool ok = user ? verifyPassword(secret, user->passwordHash)
                         : (verifyPassword(secret, dummyHash_), false);
    if (!ok) {
        limiter_.recordFailure(account);
        return jsonMessage(422, "邮箱或密码错误");
    }
    limiter_.reset(account);
    return sessionAnswer(*user, device, "登录成功");
}

ApiResponse DevService::sessionAnswer(const UserRecord& user, std::string_view device,
                                      const char* message) {
    const std::string authData = randomHex(credentialBytes);
    // This token belongs to the session. It is not the subscribeToken, which is made at
    // registration and goes into the subscription URL.
    const std::string token = randomHex(credentialBytes);
    const std::int64_t now = wallClock_();
    // Stored before the answer is built: if the store throws, the client gets a 500 and no
    // credentials. The default lifetime of 90 days adds 7,776,000 seconds.
    store_->addSession(user.id, authData, token, device, now,
                       now + config_.security.sessionLifetime.count());
    return jsonAnswer(200, Json{{"status", "success"},
                                {"message", message},
                                {"data", Json{{"token", token}, {"auth_data", authData}}}});
}

ApiResponse DevService::subscribeInfo(const ApiRequest& request) {
    const auto authorization = request.header("authorization");
    // Missing, empty, overlong and unknown credentials get the same answer. The value goes to the
    // store whole; no scheme such as "Bearer" is split off.
    if (!authorization || authorization->empty() || authorization->size() > 512)
        return jsonMessage(403, "未登录或登录已过期");
    const auto user = store_->findBySession(*authorization, wallClock_());
    if (!user)
        return jsonMessage(403, "未登录或登录已过期");

    const Json& plan = config_.plan;
    Json data = Json::object();
    // The plan must have an "id": at throws without one, and handle turns that into a 500. The two
    // limits below are optional and become null.
    data["plan_id"] = plan.at("id");
    data["token"] = user->subscribeToken;
    data["expired_at"] = user->expiredAt;
    data["u"] = user->upload;
    data["d"] = user->download;
    data["transfer_enable"] = user->transferEnable;
    data["email"] = user->email;
    data["uuid"] = user->uuid;
    data["device_limit"] = plan.value("device_limit", Json());
    data["speed_limit"] = plan.value("speed_limit", Json());
    data["next_reset_at"] = nullptr;
    data["plan"] = plan;
    data["subscribe_url"] = publicUrl_ + "api/v1/client/subscribe?token=" + user->subscribeToken;
    data["reset_day"] = nullptr;
    return jsonAnswer(200, Json{{"status", "success"}, {"message", "获取成功"}, {"data", data}});
}

ApiResponse DevService::subscriptionDownload(std::string_view token) {
    std::optional<UserRecord> user;
    // An empty or overlong token is refused without asking the store, with the same answer as an
    // unknown one.
    if (!token.empty() && token.size() <= 128)
        user = store_->findBySubscribeToken(token);
    if (!user)
        return jsonMessage(403, "订阅令牌无效");
    ApiResponse r;
    r.contentType = "text/yaml; charset=utf-8";
    r.body = profileYaml_;
    r.headers.push_back({"content-disposition", contentDisposition(config_.subscriptionName)});
    // Traffic and expiry are reported here, not enforced: the profile body is the same whatever
    // the figures.
    r.headers.push_back(
        {"subscription-userinfo", subscriptionUserinfo(user->upload, user->download,
                                                       user->transferEnable, user->expiredAt)});
    r.headers.push_back({"profile-update-interval", std::to_string(config_.updateIntervalHours)});
    return r;
}

ApiResponse DevService::geoipDatabase() const {
    std::error_code ec;
    // With ec given, a path that cannot be examined counts as not being a regular file, so it ends
    // in the 404 and does not throw.
    if (!fs::is_regular_file(config_.mmdbFile, ec))
        return jsonMessage(404, "GeoIP 数据库文件不存在");
    ApiResponse r;
    r.contentType = "application/octet-stream";
    // Only the path is handed on; the sender opens the file later and has to cope with it having
    // gone by then.
    r.file = config_.mmdbFile;
    r.headers.push_back({"content-disposition", "attachment; filename=\"Country.mmdb\""});
    return r;
}

ApiResponse DevService::releaseLookup() const {
    Json answer = config_.release;
    // A configured html_url stands. The default leads to website, which also serves
    // "/releases/latest".
    if (!answer.contains("html_url"))
        answer["html_url"] = publicUrl_ + "releases/latest";
    return jsonAnswer(200, answer);
}

ApiResponse DevService::website() const {
    return jsonAnswer(200, Json{{"name", "Orvane加速器"},
                                {"message", "这是本地开发服务，仅供开发和测试使用"},
                                {"latest", config_.release.value("tag_name", std::string())}});
}

}  // namespace orvane::devservice
