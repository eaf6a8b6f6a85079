/*
 * Rewrites config.yaml as one line per top-level key, with nested values in YAML's inline form,
 * and puts the given settings in. merge sizes a Writer from the input, readLines parses the old
 * text and renders each entry through that Writer, and apply then edits the rendered lines before
 * merge joins them. Comments and layout of the old file are not kept. The word tests decide what
 * needs quotes, so that text does not come back as a null, boolean or number.
 */
#include "app/bean/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace ConfigYaml {
namespace {

constexpr const char* kCommentLine = "# Orvane加速器 core settings, written by the client";
constexpr const char* kLineEnd = "\r\n";
// Aliases let a few bytes stand for a huge tree: a file whose rewritten form grows far beyond
// its own size is refused rather than expanded.
constexpr size_t kMaxOutputBytes = 64u << 20;
constexpr size_t kBaseOutputBytes = 1u << 20;
constexpr size_t kMaxGrowth = 64;
// Bounds the recursion between inlineValue, sequence and mapping. A top-level value has depth 0,
// and depth 64 is still accepted.
constexpr int kMaxDepth = 64;

bool isNullWord(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool isOneOf(const std::string& s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), std::string_view(s)) != words.end();
}

bool isBoolWord(const std::string& s) {
    return isOneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

// Words that older YAML readers take for booleans; never written bare inside a value.
bool isLegacyBoolWord(const std::string& s) {
    return isOneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON",
                       "off", "Off", "OFF"});
}

// Empty input fails, which is why "0x" with no digits after it counts as text and not as a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isOctal(char c) {
    return c >= '0' && c <= '7';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view withoutSign(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    return s;
}

// [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
bool isDecimal(std::string_view s) {
    // Splits at the first e or E: "1.5e-3" gives the mantissa "1.5" and, past the sign, the
    // exponent "3". "1e" fails for its empty exponent and "." for having no digit on either side.
    const size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    if (e != std::string_view::npos && !allOf(withoutSign(s.substr(e + 1)), isDigit))
        return false;
    const size_t dot = mantissa.find('.');
    if (dot == std::string_view::npos)
        return allOf(mantissa, isDigit);
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction = mantissa.substr(dot + 1);
    if (whole.empty())
        return allOf(fraction, isDigit);
    return allOf(whole, isDigit) && (fraction.empty() || allOf(fraction, isDigit));
}

// The number forms of YAML's core schema: integers (decimal, 0o octal, 0x hex) and floats.
bool isNumberWord(const std::string& text) {
    const std::string_view s(text);
    // The prefixes are tested before any sign is removed, because octal and hex forms take none:
    // "0x1F" is a number, "-0x1F" is text. Infinity may have a sign, .nan may not.
    if (s.starts_with("0o"))
        return allOf(s.substr(2), isOctal);
    if (s.starts_with("0x"))
        return allOf(s.substr(2), isHex);
    if (isOneOf(text, {".nan", ".NaN", ".NAN"}))
        return true;
    const std::string_view unsigned_ = withoutSign(s);
    if (unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF")
        return true;
    return isDecimal(unsigned_);
}

// Whether a scalar of the file is text (written quoted) rather than null, boolean or number.
bool isText(const YAML::Node& node) {
    // yaml-cpp tags a quoted plain-looking scalar "!", so "123" in quotes stays text while a bare
    // 123 stays a number. Other tags are ignored and the spelling decides.
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str")
        return true;
    const std::string& s = node.Scalar();
    return !(isNullWord(s) || isBoolWord(s) || isNumberWord(s));
}

// Bytes above 0x7f pass, so Chinese names can stay unquoted.
bool isUnsafeByte(unsigned char c) {
    return c < 0x20 || c == 0x7f ||
           std::string_view(",[]{}#:\"'\\").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hasUnicodeBreak(const std::string& s) {
    // U+0085, U+2028, U+2029 and the byte order mark U+FEFF, in UTF-8.
    for (std::string_view bad : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"}) {
        if (s.find(bad) != std::string::npos)
            return true;
    }
    return false;
}

// Text that reads back as the same text when written bare, in a line or inside braces.
bool isSafeBare(const std::string& s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ')
        return false;
    // These characters are refused in first place, and some of them only there: "a-b" may stay
    // bare, "-a" is quoted.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
        return false;
    }
    if (std::any_of(s.begin(), s.end(),
                    [](char c) { return isUnsafeByte(static_cast<unsigned char>(c)); })) {
        return false;
    }
    return !hasUnicodeBreak(s) && !isNullWord(s) && !isBoolWord(s) && !isLegacyBoolWord(s) &&
           !isNumberWord(s);
}

class Writer {
public:
    // The limit grows with the input up to a fixed cap: a 10 KiB file may produce 1 MiB + 640 KiB.
    // The cap of 64 MiB takes over from an input of 1,032,192 bytes.
    explicit Writer(size_t inputBytes)
        : _limit(std::min(kMaxOutputBytes, kBaseOutputBytes + kMaxGrowth * inputBytes)) {}

    // depth counts the collections around the value; nested tells scalar() whether text may go
    // without quotes. Aliased nodes are rendered, and charged, again at each place they appear.
    std::string inlineValue(const YAML::Node& node, int depth, bool nested) {
        if (depth > kMaxDepth)
            throw std::runtime_error("config.yaml nests too deeply to rewrite");
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return count("null");
            case YAML::NodeType::Scalar:
                return count(scalar(node, nested));
            case YAML::NodeType::Sequence:
                return sequence(node, depth);
            case YAML::NodeType::Map:
                return mapping(node, depth);
        }
        return count("null");
    }

    std::string key(const YAML::Node& node) {
        // Keys keep their type as values do: a bare 123 is written as it stands, while a key that
        // was the text "123" falls through to inlineValue and is quoted again.
        if (node.IsScalar() && isSafeBare(node.Scalar()))
            return count(node.Scalar());
        if (node.IsScalar() && !isText(node))
            return count(node.Scalar());
        return inlineValue(node, 0, true);
    }

private:
    std::string scalar(const YAML::Node& node, bool nested) {
        const std::string& s = node.Scalar();
        if (!isText(node))
            return s;
        // Top-level text is always quoted; nested text stays bare where that reads back the same.
        if (nested && isSafeBare(s))
            return s;
        return quoted(s);
    }

    std::string sequence(const YAML::Node& node, int depth) {
        // Brackets and separators are charged before the elements are rendered, with one separator
        // too many: three elements cost 8 bytes, though "[a, b, c]" uses 6.
        charge(2 + 2 * node.size());
        std::string out = "[";
        bool first = true;
        for (const YAML::Node& element : node) {
            if (!first)
                out += ", ";
            first = false;
            out += inlineValue(element, depth + 1, true);
        }
        return out + "]";
    }

    std::string mapping(const YAML::Node& node, int depth) {
        // Each entry costs 4 bytes for ": " and ", ", on top of the 2 for the braces.
        charge(2 + 4 * node.size());
        std::string out = "{";
        bool first = true;
        for (const auto& entry : node) {
            if (!first)
                out += ", ";
            first = false;
            out += inlineValue(entry.first, depth + 1, true);
            out += ": ";
            out += inlineValue(entry.second, depth + 1, true);
        }
        return out + "}";
    }

    std::string count(std::string text) {
        charge(text.size());
        return text;
    }

    // The total is never reset, so one limit covers all keys and values of a merge, including
    // values that apply replaces afterwards.
    void charge(size_t bytes) {
        _written += bytes;
        if (_written > _limit) {
            throw std::runtime_error(
                "config.yaml grows far beyond its size when rewritten (aliases?); refusing to "
                "expand it");
        }
    }

    size_t _limit;
    size_t _written = 0;
};

bool isBlank(const QByteArray& text) {
    return text.trimmed().isEmpty();
}

YAML::Node load(const QByteArray& text) {
    try {
        return YAML::Load(text.toStdString());
    } catch (const YAML::Exception& e) {
        // Puts the file's name in front of the parser's message, which saveFile's callers then
        // see.
        throw std::runtime_error(std::string("config.yaml is not valid YAML: ") + e.what());
    }
}

// The parsed key is kept beside its rendered text so that apply can compare the real name,
// whatever quoting the file used.
struct Line {
    YAML::Node key;
    std::string keyText;
    std::string value;
};

std::vector<Line> readLines(const std::optional<QByteArray>& existing, Writer& writer) {
    std::vector<Line> lines;
    if (!existing || isBlank(*existing))
        return lines;
    const YAML::Node root = load(*existing);
    // A root that is a list or a single word has no keys to carry over, so the output then holds
    // the settings alone.
    if (!root.IsMap())
        return lines;
    for (const auto& entry : root) {
        lines.push_back(
            {entry.first, writer.key(entry.first), writer.inlineValue(entry.second, 0, false)});
    }
    return lines;
}

void apply(std::vector<Line>& lines, const Setting& setting) {
    bool found = false;
    // The loop goes on after a match: if the file lists a key twice, both lines get the new value
    // and a reader sees the same one whichever it picks. A replaced setting keeps its place.
    for (Line& line : lines) {
        if (line.key.IsScalar() && line.key.Scalar() == setting.first) {
            line.value = setting.second;
            found = true;
        }
    }
    // Name and value are written as they stand, so the caller must pass a name that needs no
    // quotes and a value that is already YAML text.
    if (!found)
        lines.push_back({YAML::Node(setting.first), setting.first, setting.second});
}

}  // namespace

// Produces a double-quoted YAML scalar, the form in which backslash escapes are understood.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            // Byte 0x07 becomes \x07: four characters and the terminator, which fit the buffer.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
            continue;
        }
        // NEL, line and paragraph separators would be folded by a reader; keep them as escapes.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two remaining bytes of the character; the loop's own increment passes the
            // first. Without this they would be copied after the escape.
            i += 2;
            continue;
        }
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            i += 1;
            continue;
        }
        // Other bytes go through unchanged, so ordinary UTF-8 text stays readable in the file.
        out += static_cast<char>(c);
    }
    return out + "\"";
}

QByteArray merge(const std::optional<QByteArray>& existing, const std::vector<Setting>& settings) {
    // With no old file the limit is the base allowance of 1 MiB.
    Writer writer(existing ? static_cast<size_t>(existing->size()) : 0);
    std::vector<Line> lines = readLines(existing, writer);
    for (const Setting& setting : settings)
        apply(lines, setting);

    // The parser drops comments, so this line is written anew and does not pile up from save to
    // save.
    std::string out = std::string(kCommentLine) + kLineEnd;
    for (const Line& line : lines)
        out += line.keyText + ": " + line.value + kLineEnd;
    return QByteArray::fromStdString(out);
}

}  // namespace ConfigYaml
