#include "controller/controller_json.h"

#include "config/general.h"
#include "config/wire.h"
#include "os/utc_time.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace clash::controller {

namespace {

std::string_view networkName(Network network) {
    return network == Network::Udp ? "udp" : "tcp";
}

std::string_view inboundName(InboundType type) {
    switch (type) {
        case InboundType::Http:
            return "HTTP";
        case InboundType::Https:
            return "HTTPS";
        case InboundType::Socks5:
            return "SOCKS5";
        case InboundType::Tun:
            return "Tun";
    }
    // The switch has no default, so a compiler can warn when an enumerator has no case; a value
    // outside the cases ends here and reads as "HTTP".
    return "HTTP";
}

std::string addressText(const boost::asio::ip::address& address) {
    if (address.is_unspecified())
        return {};
    return address.to_string();
}

// Reads an optional port; a value must be an integer from 0 to 65535.
std::optional<std::string> readPort(const Json& body, const char* key, std::optional<int>& out) {
    // The returned text is the error, so nullopt means success. A missing or null key is a success
    // that leaves `out` as it was.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    // No conversion is tried: 8080.0 and "8080" are both refused.
    if (!it->is_number_integer())
        return std::string("\"") + key + "\" must be an integer port";
    // Read at 64 bits so that the range test sees the real number. 4294967376 cut to 32 bits would
    // turn into 80 and pass.
    const auto value = it->get<std::int64_t>();
    if (!isPortNumber(value))
        return std::string("\"") + key + "\" is out of range (0-65535)";
    out = static_cast<int>(value);
    return std::nullopt;
}

// Same contract as readPort: nullopt is success, and `out` is written only for a real boolean. 0,
// 1 and "true" are refused.
std::optional<std::string> readBool(const Json& body, const char* key, std::optional<bool>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        return std::string("\"") + key + "\" must be true or false";
    out = it->get<bool>();
    return std::nullopt;
}

}  // namespace

// The enumerations' text forms are those of config.yaml (config/wire).
std::string_view modeName(Mode mode) {
    return toWire(mode);
}

std::string_view logLevelName(LogLevel level) {
    return toWire(level);
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    std::string out;
    appendIsoTime(out, time);
    return out;
}

void appendIsoTime(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Delay records fall between 1970 and 9999: those are formatted with calendar arithmetic
    // alone (a listing holds thousands; the system call takes a lock and snprintf parses its
    // format).
    constexpr std::int64_t kYear10000 = 253'402'300'800'000;  // ms since the epoch
    if (ms >= 0 && ms < kYear10000) {
        // Example: 1714552200123 ms is day 19844, 2024-05-01, with 30600123 ms left. That gives
        // hour 8, then minute 30, then 123 ms, so second 0 and .123.
        const sys_days day{days{ms / 86'400'000}};
        const year_month_day date{day};
        std::int64_t rest = ms % 86'400'000;
        const auto hour = rest / 3'600'000;
        rest %= 3'600'000;
        const auto minute = rest / 60'000;
        rest %= 60'000;
        // The separators are already in place and put() overwrites only the digits, so the offsets
        // below must match this layout.
        char text[] = "0000-00-00T00:00:00.000Z";
        // Fills a field from its last digit backwards, which pads with zeros: 5 at width 2 gives
        // "05". Digits beyond the width would be dropped; the year 10000 bound above keeps the
        // year to four.
        auto put = [&text](std::size_t at, std::int64_t value, int width) {
            for (int i = width - 1; i >= 0; --i) {
                text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
                value /= 10;
            }
        };
        put(0, static_cast<int>(date.year()), 4);
        put(5, static_cast<unsigned>(date.month()), 2);
        put(8, static_cast<unsigned>(date.day()), 2);
        put(11, hour, 2);
        put(14, minute, 2);
        put(17, rest / 1000, 2);
        put(20, rest % 1000, 3);
        out.append(text, sizeof text - 1);
        return;
    }
    auto seconds = static_cast<std::time_t>(ms / 1000);
    auto millis = static_cast<int>(ms % 1000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 ms
    // the parts are 0 s and -1 ms; borrowing a second gives -1 s and 999 ms, which is 23:59:59.999
    // on 1969-12-31.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    (void)os::utcTime(seconds, tm);  // a time the system cannot express prints as zeros
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec, millis);
    // snprintf returns the length it wanted to write, which can exceed the buffer, hence the cap.
    // A negative result is an error and appends nothing.
    if (length > 0)
        out.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

Json configsJson(const GeneralSettings& s) {
    Json j = Json::object();
    // These two are constants. parseConfigPatch accepts 0 for both keys and refuses other ports,
    // so a client may send them back as received.
    j["port"] = 0;
    j["socks-port"] = 0;
    j["redir-port"] = s.redirPort;
    j["tproxy-port"] = s.tproxyPort;
    j["mixed-port"] = s.mixedPort;
    j["allow-lan"] = s.allowLan;
    j["bind-address"] = "*";
    j["mode"] = modeName(s.mode);
    j["log-level"] = logLevelName(s.logLevel);
    j["ipv6"] = s.ipv6;
    j["tun"] = Json{{"enable", s.tunEnable}};
    return j;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `text` (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF),
// or 0 when it is not one.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
    // Reads the first byte unchecked: the caller must pass at least one. Every later byte is read
    // only after `left` has been tested.
    const unsigned char lead = p[0];
    auto inRange = [](unsigned char c, unsigned char lo, unsigned char hi) {
        return c >= lo && c <= hi;
    };
    if (lead < 0x80)
        return 1;
    if (inRange(lead, 0xC2, 0xDF))
        return left >= 2 && inRange(p[1], 0x80, 0xBF) ? 2 : 0;
    if (inRange(lead, 0xE0, 0xEF)) {
        if (left < 3)
            return 0;
        // Only the second byte has a narrower range. After E0 it starts at A0, since E0 80 80
        // would be an overlong form; after ED it ends at 9F, since ED A0 80 would be the surrogate
        // U+D800.
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        return inRange(p[1], lo, hi) && inRange(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(lead, 0xF0, 0xF4)) {
        if (left < 4)
            return 0;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(p[1], lo, hi) && inRange(p[2], 0x80, 0xBF) && inRange(p[3], 0x80, 0xBF) ? 4
                                                                                               : 0;
    }
    // Reached by the leads 80 to C1 and F5 to FF: stray continuation bytes, overlong two-byte
    // forms and values beyond Unicode.
    return 0;
}

// Escapes `text` onto `out`; false (with `out` as it was) when `text` is not valid UTF-8.
bool appendEscapedUtf8(std::string& out, std::string_view text) {
    // The text is checked while it is copied, so a bad byte may turn up after part has been
    // written; `mark` is where to cut back to.
    const std::size_t mark = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs that need no escape are copied whole.
        std::size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\')
            ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p + i, n - i);
            if (length == 0) {
                out.resize(mark);
                return false;
            }
            out.append(text.data() + i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
        ++i;
    }
    return true;
}

void appendStringList(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, items[i]);
    }
    out += ']';
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 characters hold any 64-bit integer
    out.append(buffer, end);
}

// One proxy's entry, written straight into `out`: GET /proxies writes thousands.
void appendProxy(std::string& out, const ProxyInfo& p) {
    out += R"({"name":)";
    appendJsonString(out, p.name);
    out += R"(,"type":)";
    appendJsonString(out, p.type);
    // Both variants also open the history array, so a proxy without delay records still gets
    // "history":[].
    out += p.udp ? R"(,"udp":true,"history":[)" : R"(,"udp":false,"history":[)";
    for (std::size_t i = 0; i < p.history.size(); ++i) {
        if (i > 0)
            out += ',';
        out += R"({"time":")";
        appendIsoTime(out, p.history[i].time);
        out += R"(","delay":)";
        appendInteger(out, p.history[i].delay);
        out += '}';
    }
    out += ']';
    // Plain proxies leave both keys out altogether; they are not written as empty or null.
    if (p.isGroup) {
        out += R"(,"now":)";
        appendJsonString(out, p.now);
        out += R"(,"all":)";
        appendStringList(out, p.all);
    }
    out += '}';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    // On failure `out` is back to ending in the opening quote. Removing that one character
    // restores the caller's text, and toText then writes the whole literal with its own quotes.
    if (appendEscapedUtf8(out, text)) {
        out += '"';
        return;
    }
    // Not UTF-8: rare, so the replacement is left to nlohmann's serialiser, which the rest of
    // the controller's replies use too.
    out.pop_back();
    out += toText(Json(std::string(text)));
}

std::string proxyText(const ProxyInfo& proxy) {
    std::string out;
    appendProxy(out, proxy);
    return out;
}

std::string proxiesText(const std::vector<ProxyInfo>& proxies) {
    std::string out;
    // A rough guess per entry, 160032 bytes for 1000 proxies. A wrong guess costs a reallocation
    // or some spare memory, not correctness.
    out.reserve(32 + proxies.size() * 160);
    out += R"({"proxies":{)";
    // Holds views into the names in `proxies`, which stays unchanged for the whole loop.
    std::unordered_set<std::string_view> seen;
    seen.reserve(proxies.size());
    bool first = true;
    for (const auto& p : proxies) {
        // The first proxy with a name wins and later ones are skipped. The test comes before the
        // comma is written, so a skipped entry leaves no stray separator.
        if (!seen.insert(p.name).second)
            continue;  // a key appears once
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, p.name);
        out += ':';
        appendProxy(out, p);
    }
    out += "}}";
    return out;
}

std::string groupDelayText(const std::vector<MemberDelay>& delays) {
    std::string out = "{";
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, delays[i].name);
        out += ':';
        appendInteger(out, delays[i].delay);
    }
    out += '}';
    return out;
}

namespace {

void appendProxyProvider(std::string& out, const ProxyProviderInfo& p) {
    out += R"({"name":)";
    appendJsonString(out, p.name);
    out += R"(,"type":"Proxy","vehicleType":)";
    appendJsonString(out, p.vehicleType);
    out += R"(,"proxies":[)";
    for (std::size_t i = 0; i < p.proxies.size(); ++i) {
        if (i > 0)
            out += ',';
        appendProxy(out, p.proxies[i]);
    }
    out += ']';
    if (p.updatedAt) {
        out += R"(,"updatedAt":")";
        appendIsoTime(out, *p.updatedAt);
        out += '"';
    }
    out += '}';
}

}  // namespace

std::string proxyProviderText(const ProxyProviderInfo& provider) {
    std::string out;
    appendProxyProvider(out, provider);
    return out;
}

std::string proxyProvidersText(const std::vector<ProxyProviderInfo>& providers) {
    std::string out = R"({"providers":{)";
    for (std::size_t i = 0; i < providers.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, providers[i].name);
        out += ':';
        appendProxyProvider(out, providers[i]);
    }
    out += "}}";
    return out;
}

Json ruleProvidersJson(const std::vector<RuleProviderInfo>& providers) {
    Json all = Json::object();
    for (const auto& r : providers) {
        Json j = Json::object();
        j["behavior"] = r.behavior;
        j["name"] = r.name;
        j["ruleCount"] = r.ruleCount;
        j["type"] = "Rule";
        if (r.updatedAt)
            j["updatedAt"] = isoTime(*r.updatedAt);
        j["vehicleType"] = r.vehicleType;
        all[r.name] = std::move(j);
    }
    return Json{{"providers", std::move(all)}};
}

Json connectionJson(const ConnectionInfo& c) {
    const auto& md = c.metadata;
    std::string destinationIp;
    if (!md.destination.isDomain())
        destinationIp = addressText(md.destination.ip);
    else
        destinationIp = addressText(md.resolvedIp);

    Json metadata = Json::object();
    metadata["network"] = networkName(md.network);
    metadata["type"] = inboundName(md.type);
    metadata["host"] = md.destination.host;
    metadata["processPath"] = md.process ? md.process->path : std::string();
    metadata["sourceIP"] = addressText(md.sourceIp);
    metadata["sourcePort"] = std::to_string(md.sourcePort);
    metadata["destinationIP"] = destinationIp;
    metadata["destinationPort"] = std::to_string(md.destination.port);
    metadata["dnsMode"] = "normal";
    metadata["specialProxy"] = "";

    Json j = Json::object();
    j["id"] = c.id;
    j["upload"] = c.upload;
    j["download"] = c.download;
    j["start"] = isoTime(c.start);
    j["chains"] = c.chains;
    j["rule"] = c.rule;
    j["rulePayload"] = c.rulePayload;
    j["metadata"] = std::move(metadata);
    return j;
}

Json snapshotJson(const ConnectionsSnapshot& snapshot) {
    // Created as an array up front, so that no connections serialises as [] and not null.
    Json connections = Json::array();
    for (const auto& c : snapshot.connections)
        connections.push_back(connectionJson(c));
    Json j = Json::object();
    j["downloadTotal"] = snapshot.downloadTotal;
    j["uploadTotal"] = snapshot.uploadTotal;
    j["connections"] = std::move(connections);
    return j;
}

Json trafficJson(const TrafficSample& sample) {
    return Json{{"up", sample.up}, {"down", sample.down}};
}

Json logJson(const LogEntry& entry) {
    Json j = Json::object();
    j["type"] = logLevelName(entry.level);
    j["payload"] = entry.payload;
    return j;
}

Json messageJson(std::string_view message) {
    return Json{{"message", message}};
}

std::string toText(const Json& json) {
    // An indent of -1 keeps everything on one line. The library's default error handler would
    // throw on invalid UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::variant<GeneralPatch, std::string> parseConfigPatch(std::string_view body) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
    // tested before anything else is done with `j`.
    Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded())
        return std::string("body is not valid JSON");
    if (!j.is_object())
        return std::string("body must be a JSON object");

    GeneralPatch patch;
    // Checked as ports first, so 70000 is reported as out of range and 8080 as not supported; 0,
    // null or a missing key passes. Nothing from these two reaches the patch.
    for (const char* key : {"port", "socks-port"}) {
        std::optional<int> value;
        if (auto error = readPort(j, key, value))
            return *error;
        if (value && *value != 0)
            return std::string("\"") + key + "\" is not supported; use \"mixed-port\"";
    }
    // From here each key fills its own field of the patch. An error returns the message in place
    // of the patch, so the caller never receives a half-read one.
    if (auto e = readPort(j, "mixed-port", patch.mixedPort))
        return *e;
    if (auto e = readPort(j, "redir-port", patch.redirPort))
        return *e;
    if (auto e = readPort(j, "tproxy-port", patch.tproxyPort))
        return *e;
    if (auto e = readBool(j, "allow-lan", patch.allowLan))
        return *e;
    if (auto e = readBool(j, "ipv6", patch.ipv6))
        return *e;

    if (const auto it = j.find("mode"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return std::string("\"mode\" must be a text");
        patch.mode = modeFromText(it->get_ref<const std::string&>());
        if (!patch.mode)
            return "unknown mode \"" + it->get<std::string>() + "\"";
    }
    if (const auto it = j.find("log-level"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return std::string("\"log-level\" must be a text");
        // Text that names no level gives an empty optional, which must be reported here: left in
        // the patch it would look like a key that was not sent.
        patch.logLevel = logLevelFromText(it->get_ref<const std::string&>());
        if (!patch.logLevel)
            return "unknown log level \"" + it->get<std::string>() + "\"";
    }
    if (const auto it = j.find("tun"); it != j.end() && !it->is_null()) {
        if (!it->is_object())
            return std::string("\"tun\" must be an object");
        // The prefix tells where the nested key sits: {"tun":{"enable":1}} gives "tun": "enable"
        // must be true or false. An empty object changes nothing.
        if (auto e = readBool(*it, "enable", patch.tunEnable))
            return "\"tun\": " + *e;
    }
    return patch;
}

}  // namespace clash::controller
