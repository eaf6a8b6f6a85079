/*
 * Breaks a request target into decoded path segments and query pairs, and looks parameters up by
 * name. The raw text is cut at its separators first and each piece is decoded afterwards; one bad
 * escape in any piece rejects the whole target.
 */
#include "controller/url_text.h"

namespace clash::controller {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" has
            // size 3 and goes on.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // Each digit is 0 to 15, so "%2F" gives 2 * 16 + 15 = 47, which is '/'.
            const char decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\0')
                return std::nullopt;
            out.push_back(decoded);
            // Steps over the digits. Decoded text is not scanned again, so "%2541" yields "%41".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<Target> parseTarget(std::string_view target) {
    if (target.empty() || target.front() != '/')
        return std::nullopt;
    Target result;
    std::string_view path = target;
    std::string_view query;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        query = target.substr(mark + 1);
    }
    // Cut before decoding, so an encoded "%23" stays in its value.
    if (const auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);

    // Starts after the leading '/'. Since empty pieces are dropped, "/a//b/" gives the same
    // segments as "/a/b".
    std::size_t pos = 1;
    while (pos <= path.size()) {
        auto end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const auto raw = path.substr(pos, end - pos);
        if (!raw.empty()) {
            auto decoded = percentDecode(raw, false);
            if (!decoded)
                return std::nullopt;
            result.segments.push_back(std::move(*decoded));
        }
        pos = end + 1;
    }

    std::size_t qpos = 0;
    while (qpos < query.size()) {
        auto end = query.find('&', qpos);
        if (end == std::string_view::npos)
            end = query.size();
        const auto pair = query.substr(qpos, end - qpos);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Without '=', eq is npos and substr takes the whole pair as the key. Otherwise the
            // first '=' splits, so "a=b=c" gives "a" and "b=c".
            auto key = percentDecode(pair.substr(0, eq), true);
            auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                      : percentDecode(pair.substr(eq + 1), true);
            if (!key || !value)
                return std::nullopt;
            result.query.emplace_back(std::move(*key), std::move(*value));
        }
        qpos = end + 1;
    }
    return result;
}

// Names must match exactly, case included. A parameter given without a value returns an empty
// string, not nullopt.
std::optional<std::string> queryValue(const Target& target, std::string_view key) {
    for (const auto& [k, v] : target.query) {
        if (k == key)
            return v;
    }
    return std::nullopt;
}

}  // namespace clash::controller
