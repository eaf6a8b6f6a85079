/*
 * Turns the service's JSON settings file into a ServiceConfig, or throws ConfigError naming the
 * first setting found wrong. loadConfig reads and parses the file, then hands the document and the
 * file's absolute folder to parseConfig, which walks it section by section. Small typed readers
 * fetch single keys and take the current field value as their fallback, so an absent setting keeps
 * its default. Larger parsers check the plan, cloud, nodes and rules as whole JSON values. Every
 * error about a setting goes through fail with a dotted path to it.
 */
#include "config.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

namespace orvane::devservice {
namespace {

namespace fs = std::filesystem;

// Never returns, so callers run on after a failed check without an else. The path goes in quotes:
// where "port" and what "must be an integer" give "config: 'port' must be an integer".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ConfigError("config: '" + where + "' " + what);
}

// An empty where means the top level: ("", "port") gives "port", while ("limits", "body_limit")
// gives "limits.body_limit".
std::string join(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// Unknown keys are rejected so that a misspelt setting is not silently ignored;
// keys beginning with "_" are free for comments.
void rejectUnknown(const Json& object, const std::string& where,
                   std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : object.items()) {
        // The empty test must come first, since front() on an empty string is undefined. An empty
        // key goes on to the search below and is refused there unless listed.
        if (!key.empty() && key.front() == '_')
            continue;
        if (std::find(known.begin(), known.end(), key) == known.end())
            fail(join(where, key), "is not a known setting");
    }
}

// Points into the given object, so the result is good only while that object lives unchanged. A
// key holding JSON null gives a pointer to that null, not nullptr; only an absent key gives
// nullptr.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Absent gives nullptr and the caller leaves its defaults alone. A section written as null is
// present but not an object, so it fails.
const Json* objectMember(const Json& object, const std::string& where, std::string_view key) {
    const Json* value = member(object, key);
    if (value && !value->is_object())
        fail(join(where, key), "must be an object");
    return value;
}

// Both bounds are inclusive. The fallback is returned without a range check, so defaults must
// already be sensible. max must not be negative, because it is cast to unsigned for the large
// value check.
std::int64_t integer(const Json& object, const std::string& where, std::string_view key,
                     std::int64_t fallback, std::int64_t min, std::int64_t max) {
    const Json* value = member(object, key);
    if (!value)
        return fallback;
    // A number written with a fraction fails here even when it is whole, such as 3.0.
    if (!value->is_number_integer())
        fail(join(where, key), "must be an integer");
    // Unsigned values above the signed range are out of range as well.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
        fail(join(where, key),
             "must be from " + std::to_string(min) + " to " + std::to_string(max));
    // The value fits the signed type by now: anything unsigned above max has been refused.
    const auto n = value->get<std::int64_t>();
    if (n < min || n > max)
        fail(join(where, key),
             "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

// An empty text counts as a valid value and is returned as such, not replaced by the fallback;
// callers that need content test for it themselves.
std::string text(const Json& object, const std::string& where, std::string_view key,
                 std::string fallback) {
    const Json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_string())
        fail(join(where, key), "must be a text");
    return value->get<std::string>();
}

bool hasControlCharacters(std::string_view s) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and pass for
    // control characters: 0xE6 would read as -26, which is below 0x20. Tabs and line breaks do
    // count.
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

fs::path resolvePath(const std::string& value, const fs::path& baseDir) {
    fs::path p(value);
    if (p.is_relative())
        p = baseDir / p;
    // Works on the text alone, so the path need not exist and symbolic links are not followed.
    // "../data" under /etc/orvane becomes /etc/data.
    return p.lexically_normal();
}

// An unset, empty or relative variable is passed over for the next choice, so the result depends
// on the working folder only if baseDir does.
fs::path defaultDataDir(const fs::path& baseDir) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "orvane-devservice";
    if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute())
        return fs::path(home) / ".local/share/orvane-devservice";
    return baseDir / "devservice-data";
}

void checkOptionalInteger(const Json& object, const std::string& where, std::string_view key) {
    if (const Json* v = member(object, key); v && !v->is_null() && !v->is_number_integer())
        fail(join(where, key), "must be an integer or null");
}

void checkOptionalText(const Json& object, const std::string& where, std::string_view key) {
    if (const Json* v = member(object, key); v && !v->is_null() && !v->is_string())
        fail(join(where, key), "must be a text or null");
}

// Used whole when the document has no plan. A plan that is given replaces it and is not merged
// with it, so nothing here fills a gap in a user's plan.
Json defaultPlan() {
    return Json{
        {"id", 1},
        {"group_id", 1},
        {"transfer_enable", 100},
        {"name", "本地体验套餐"},
        {"speed_limit", nullptr},
        {"show", true},
        {"sort", 1},
        {"renew", true},
        {"content", "本地开发服务提供的体验套餐"},
        {"reset_traffic_method", nullptr},
        {"capacity_limit", nullptr},
        {"created_at", 1767225600},
        {"updated_at", 1767225600},
        {"prices",
         Json{{"monthly", 1500}, {"quarterly", 4000}, {"half_yearly", 7500}, {"yearly", 14000}}},
        {"sell", 1},
        {"device_limit", nullptr},
        {"tags", Json::array({"本地", "测试"})},
    };
}

// The caller has made sure that plan is an object. For the required keys null is as bad as absent;
// the optional ones may be either.
Json parsePlan(const Json& plan, const std::string& where) {
    for (const char* key :
         {"id", "group_id", "transfer_enable", "created_at", "updated_at", "sell"}) {
        const Json* v = member(plan, key);
        if (!v || !v->is_number_integer())
            fail(join(where, key), "is required and must be an integer");
    }
    for (const char* key : {"show", "renew"}) {
        const Json* v = member(plan, key);
        if (!v || !v->is_boolean())
            fail(join(where, key), "is required and must be true or false");
    }
    if (const Json* v = member(plan, "name"); !v || !v->is_string())
        fail(join(where, "name"), "is required and must be a text");
    const Json* prices = member(plan, "prices");
    if (!prices || !prices->is_object())
        fail(join(where, "prices"), "is required and must be an object");
    // The price names are free and the object may be empty; only the values are checked.
    for (const auto& [key, value] : prices->items())
        if (!value.is_null() && !value.is_number_integer())
            fail(join(join(where, "prices"), key), "must be an integer or null");
    // An empty list passes, because all_of is true for an empty range. The null and type tests
    // must stay ahead of the dereference.
    const Json* tags = member(plan, "tags");
    if (!tags || !tags->is_array() ||
        !std::all_of(tags->begin(), tags->end(), [](const Json& t) { return t.is_string(); }))
        fail(join(where, "tags"), "is required and must be a list of texts");
    for (const char* key : {"speed_limit", "sort", "capacity_limit", "device_limit"})
        checkOptionalInteger(plan, where, key);
    for (const char* key : {"content", "reset_traffic_method"})
        checkOptionalText(plan, where, key);
    // Returned as given, with keys that were not checked above still in it, including those
    // beginning with "_".
    return plan;
}

// Checks every entry first, then copies, so the result holds carried keys only.
Json parseCloud(const Json& cloud, const std::string& where) {
    for (const auto& [key, value] : cloud.items()) {
        if (!key.empty() && key.front() == '_')
            continue;
        const auto& keys = carriedCloudKeys();
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            fail(join(where, key),
                 "is not a carried key of the cloud document (baseURL, websiteURL and code are set "
                 "by the service)");
        // Three kinds of value: banners is a list of texts, the three update keys are a text or
        // null, and the other carried keys must be a text, where null fails.
        if (key == "banners") {
            if (!value.is_array() || !std::all_of(value.begin(), value.end(),
                                                  [](const Json& b) { return b.is_string(); }))
                fail(join(where, key), "must be a list of texts");
        } else if (key == "updateVersion" || key == "updateURL" || key == "updateContent") {
            if (!value.is_string() && !value.is_null())
                fail(join(where, key), "must be a text or null");
        } else if (!value.is_string()) {
            fail(join(where, key), "must be a text");
        }
    }
    // The second pass leaves out the "_" comment keys, which the first pass skipped without
    // checking.
    Json carried = Json::object();
    for (const auto& [key, value] : cloud.items())
        if (key.empty() || key.front() != '_')
            carried[key] = value;
    return carried;
}

// Checks only what each entry needs in common; other fields, such as a cipher, pass through
// untouched. An empty list is accepted.
Json parseNodes(const Json& nodes, const std::string& where) {
    if (!nodes.is_array())
        fail(where, "must be a list of proxy entries");
    std::set<std::string> names;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Json& node = nodes[i];
        // Gives paths such as "subscription.nodes[2]", counted from 0.
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!node.is_object())
            fail(at, "must be an object");
        // A missing name reads as empty, so both cases end in the same error below.
        const std::string name = text(node, at, "name", "");
        // The limit counts bytes, not characters: at three UTF-8 bytes each, 66 Chinese characters
        // take 198 bytes and fit, 67 do not.
        if (name.empty() || name.size() > 200 || hasControlCharacters(name))
            fail(join(at, "name"),
                 "must be a non-empty text of at most 200 bytes without control characters");
        // The comparison is exact, so "direct" passes.
        if (name == "DIRECT" || name == "REJECT" || name == "Proxy")
            fail(join(at, "name"), "must not be DIRECT, REJECT or Proxy");
        // insert reports false in second when the name is already in the set.
        if (!names.insert(name).second)
            fail(join(at, "name"), "repeats the name '" + name + "'");
        if (text(node, at, "type", "").empty())
            fail(join(at, "type"), "is required (ss, socks5, http, ...)");
        if (text(node, at, "server", "").empty())
            fail(join(at, "server"), "is required");
        // Needed because integer returns its fallback unchecked for an absent key, so a missing
        // port would otherwise pass as 0.
        if (!member(node, "port"))
            fail(join(at, "port"), "is required");
        // Called for its checks alone; the number is dropped and the entry keeps its own.
        integer(node, at, "port", 0, 1, 65535);
    }
    return nodes;
}

// Looks at each rule as text only; its syntax is not examined.
std::vector<std::string> parseRules(const Json& rules, const std::string& where) {
    if (!rules.is_array())
        fail(where, "must be a list of texts");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Json& rule = rules[i];
        if (!rule.is_string() || rule.get<std::string>().empty() ||
            hasControlCharacters(rule.get<std::string>()))
            fail(where + "[" + std::to_string(i) + "]",
                 "must be a non-empty text without control characters");
        out.push_back(rule.get<std::string>());
    }
    // An empty list is an error; leaving the key out is the way to keep the default rules.
    if (out.empty())
        fail(where, "must hold at least one rule");
    return out;
}

}  // namespace

const std::vector<std::string>& carriedCloudKeys() {
    // Built on the first call and kept until the program ends, so references to it stay valid and
    // no other static's construction order matters.
    static const std::vector<std::string> keys{
        "baseDYURL",  "mainregisterURL", "paymentURL", "telegramurl",  "kefuurl",
        "crisptoken", "ysxyurl",         "yhxyurl",    "disabletime",  "banners",
        "message",    "updateVersion",   "updateURL",  "updateContent"};
    return keys;
}

// The first bad setting throws, so a caller gets a complete configuration or none. baseDir anchors
// relative paths from the document.
ServiceConfig parseConfig(const Json& document, const fs::path& baseDir) {
    if (!document.is_object())
        throw ConfigError("config: the document must be a JSON object");
    rejectUnknown(document, "",
                  {"listen", "port", "public_url", "data_dir", "mmdb_file", "release", "cloud",
                   "plan", "traffic", "subscription", "security", "limits"});

    ServiceConfig config;
    config.listenAddress = text(document, "", "listen", config.listenAddress);
    if (config.listenAddress.empty())
        fail("listen", "must be an IP address");
    // The range check makes the narrowing lossless. Port 0 is accepted.
    config.port = static_cast<std::uint16_t>(integer(document, "", "port", config.port, 0, 65535));
    // Empty stands for not set and skips the checks. The scheme must be in lower case.
    config.publicUrl = text(document, "", "public_url", "");
    if (!config.publicUrl.empty()) {
        if (!(config.publicUrl.starts_with("http://") ||
              config.publicUrl.starts_with("https://")) ||
            hasControlCharacters(config.publicUrl) ||
            config.publicUrl.find(' ') != std::string::npos)
            fail("public_url", "must be an http:// or https:// address");
        if (!config.publicUrl.ends_with("/"))
            config.publicUrl += '/';
    }

    const std::string dataDir = text(document, "", "data_dir", "");
    // An empty text is treated like an absent key, here and for mmdb_file.
    config.dataDir = dataDir.empty() ? defaultDataDir(baseDir) : resolvePath(dataDir, baseDir);
    const std::string mmdb = text(document, "", "mmdb_file", "");
    config.mmdbFile = mmdb.empty() ? fs::path(DEVSERVICE_DEFAULT_MMDB) : resolvePath(mmdb, baseDir);

    config.release = Json{{"tag_name", "v1.0.1"},
                          {"name", "Orvane加速器 v1.0.1"},
                          {"body", "本地开发服务模拟的最新版本"}};
    if (const Json* release = objectMember(document, "", "release")) {
        if (const Json* tag = member(*release, "tag_name");
            tag && (!tag->is_string() || tag->get<std::string>().empty()))
            fail("release.tag_name", "must be a non-empty text");
        // Laid over the defaults key by key: a release with only tag_name "v2" keeps the default
        // name and body. Extra keys are carried along too.
        for (const auto& [key, value] : release->items())
            config.release[key] = value;
    }

    if (const Json* cloud = objectMember(document, "", "cloud"))
        config.cloud = parseCloud(*cloud, "cloud");

    config.plan = defaultPlan();
    if (const Json* plan = objectMember(document, "", "plan"))
        config.plan = parsePlan(*plan, "plan");

    if (const Json* traffic = objectMember(document, "", "traffic")) {
        rejectUnknown(*traffic, "traffic", {"upload", "download", "total", "expire_days"});
        // With each value at most a quarter of the signed 64-bit range, even the sum of all three
        // cannot overflow.
        constexpr auto maxBytes = std::numeric_limits<std::int64_t>::max() / 4;
        config.traffic.upload =
            integer(*traffic, "traffic", "upload", config.traffic.upload, 0, maxBytes);
        config.traffic.download =
            integer(*traffic, "traffic", "download", config.traffic.download, 0, maxBytes);
        config.traffic.total =
            integer(*traffic, "traffic", "total", config.traffic.total, 0, maxBytes);
        config.traffic.expireDays =
            integer(*traffic, "traffic", "expire_days", config.traffic.expireDays, 1, 36500);
    }

    if (const Json* sub = objectMember(document, "", "subscription")) {
        rejectUnknown(*sub, "subscription", {"name", "update_interval_hours", "nodes", "rules"});
        config.subscriptionName = text(*sub, "subscription", "name", config.subscriptionName);
        // Runs on the default name as well when the section gives none.
        if (config.subscriptionName.empty() || config.subscriptionName.size() > 200 ||
            hasControlCharacters(config.subscriptionName))
            fail("subscription.name",
                 "must be a non-empty text of at most 200 bytes without control characters");
        config.updateIntervalHours =
            static_cast<int>(integer(*sub, "subscription", "update_interval_hours",
                                     config.updateIntervalHours, 1, 24 * 365));
        // A key set to null is still found, and then fails as not being a list.
        if (const Json* nodes = member(*sub, "nodes"))
            config.nodes = parseNodes(*nodes, "subscription.nodes");
        if (const Json* rules = member(*sub, "rules"))
            config.rules = parseRules(*rules, "subscription.rules");
    }

    if (const Json* sec = objectMember(document, "", "security")) {
        rejectUnknown(*sec, "security",
                      {"pbkdf2_iterations", "max_failed_logins", "failed_login_window_seconds",
                       "session_days"});
        auto& s = config.security;
        s.pbkdf2Iterations = static_cast<int>(integer(*sec, "security", "pbkdf2_iterations",
                                                      s.pbkdf2Iterations, 100'000, 10'000'000));
        s.maxFailedLogins = static_cast<int>(
            integer(*sec, "security", "max_failed_logins", s.maxFailedLogins, 1, 1000));
        s.failedLoginWindow =
            std::chrono::seconds(integer(*sec, "security", "failed_login_window_seconds",
                                         s.failedLoginWindow.count(), 1, 7 * 86400));
        // Days become seconds: 30 gives 2,592,000. The default is turned into whole days and back,
        // so it keeps its value only if it is a multiple of 86400.
        s.sessionLifetime =
            std::chrono::seconds(86400 * integer(*sec, "security", "session_days",
                                                 s.sessionLifetime.count() / 86400, 1, 3650));
    }

    if (const Json* lim = objectMember(document, "", "limits")) {
        rejectUnknown(*lim, "limits",
                      {"header_limit", "body_limit", "request_timeout_ms", "idle_timeout_ms",
                       "write_timeout_ms", "max_connections"});
        auto& l = config.limits;
        // The lower bound of 1024 keeps negative numbers from wrapping into huge sizes in the
        // cast. The upper bound, 1 << 20, is 1,048,576 bytes.
        l.headerLimit = static_cast<std::size_t>(integer(*lim, "limits", "header_limit",
                                                         static_cast<std::int64_t>(l.headerLimit),
                                                         1024, 1 << 20));
        l.bodyLimit = static_cast<std::size_t>(integer(
            *lim, "limits", "body_limit", static_cast<std::int64_t>(l.bodyLimit), 1024, 16 << 20));
        l.requestTimeout = std::chrono::milliseconds(
            integer(*lim, "limits", "request_timeout_ms", l.requestTimeout.count(), 100, 600'000));
        l.idleTimeout = std::chrono::milliseconds(
            integer(*lim, "limits", "idle_timeout_ms", l.idleTimeout.count(), 100, 600'000));
        // Writing may be given up to an hour, against ten minutes for the other two timeouts.
        l.writeTimeout = std::chrono::milliseconds(
            integer(*lim, "limits", "write_timeout_ms", l.writeTimeout.count(), 100, 3'600'000));
        l.maxConnections = static_cast<int>(
            integer(*lim, "limits", "max_connections", l.maxConnections, 1, 10'000));
    }
    return config;
}

ServiceConfig loadConfig(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ConfigError("config: cannot open " + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Without exceptions a syntax error comes back as a discarded value, which lets the error
    // below name the file. An empty file ends there too. Comments in the JSON are allowed.
    Json document =
        Json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (document.is_discarded())
        throw ConfigError("config: " + file.string() + " is not valid JSON");
    // Made absolute first, since a bare file name has an empty parent path. Relative settings thus
    // follow the file's folder, not the working folder.
    const fs::path base = fs::absolute(file).parent_path();
    return parseConfig(document, base);
}

}  // namespace orvane::devservice
