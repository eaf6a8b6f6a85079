/*
 * Builds the YAML text of a subscription profile and the values of the headers sent with it.
 * buildProfileYaml streams one document through a single emitter, handing each node to emit, which
 * walks the JSON recursively and writes the matching YAML. The header helpers only format text,
 * and contentDisposition relies on percentEncode to keep the name within header syntax. Nothing is
 * kept between calls.
 */
#include "subscription_profile.hpp"

#include <yaml-cpp/yaml.h>

namespace orvane::devservice {
namespace {

// Writes one complete value and calls itself for the members of objects and arrays. Each Begin
// needs its End, or the emitter is left inside an open collection.
void emit(YAML::Emitter& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            out << YAML::BeginMap;
            for (const auto& [key, item] : value.items()) {
                out << YAML::Key << key << YAML::Value;
                emit(out, item);
            }
            out << YAML::EndMap;
            break;
        case Json::value_t::array:
            out << YAML::BeginSeq;
            for (const auto& item : value)
                emit(out, item);
            out << YAML::EndSeq;
            break;
        case Json::value_t::string:
            // Quoted, so that texts such as "123", "yes" or "null" stay texts for the reader.
            out << YAML::DoubleQuoted << value.get_ref<const std::string&>();
            break;
        case Json::value_t::boolean:
            out << value.get<bool>();
            break;
        case Json::value_t::number_integer:
            out << value.get<std::int64_t>();
            break;
        // Kept apart from signed integers so that values above the signed 64-bit maximum are
        // written correctly.
        case Json::value_t::number_unsigned:
            out << value.get<std::uint64_t>();
            break;
        case Json::value_t::number_float:
            out << value.get<double>();
            break;
        // JSON null arrives here, as does any kind without a case above.
        default:
            out << YAML::Null;
            break;
    }
}

}  // namespace

std::string buildProfileYaml(const Json& nodes, const std::vector<std::string>& rules) {
    YAML::Emitter out;
    out << YAML::BeginMap;

    out << YAML::Key << "proxies" << YAML::Value;
    if (nodes.empty()) {
        // With no nodes the key still gets an explicit empty list, `proxies: []`.
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
        out << YAML::BeginSeq;
        for (const auto& node : nodes)
            emit(out, node);
        out << YAML::EndSeq;
    }

    // The group refers to nodes by name, so each node needs a string "name"; a missing or
    // non-string one makes the JSON library throw.
    out << YAML::Key << "proxy-groups" << YAML::Value << YAML::BeginSeq;
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << std::string(proxyGroupName);
    out << YAML::Key << "type" << YAML::Value << "select";
    out << YAML::Key << "proxies" << YAML::Value << YAML::BeginSeq;
    // The nodes first, so that a configured node is the group's initial choice.
    for (const auto& node : nodes)
        out << YAML::DoubleQuoted << node.at("name").get<std::string>();
    // Added after the nodes, so the group has a choice even when there are none.
    out << "DIRECT";
    out << YAML::EndSeq;
    out << YAML::EndMap;
    out << YAML::EndSeq;

    out << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
    for (const auto& rule : rules)
        out << YAML::DoubleQuoted << rule;
    out << YAML::EndSeq;

    out << YAML::EndMap;
    // The emitter remembers its first error and ignores later output, so one check at the end
    // covers every write above.
    if (!out.good())
        throw std::runtime_error("profile YAML: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
}

std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Plain char may be signed. Without the cast a byte such as 0xC3 could be negative, and
        // the shift below would give a negative index into digits.
        const auto c = static_cast<unsigned char>(ch);
        const bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '!' || c == '#' || c == '$' ||
                              c == '&' || c == '-' || c == '.' || c == '^' || c == '_' ||
                              c == '`' || c == '|' || c == '~';
        // The percent sign is not in the set and is itself encoded, so the result decodes
        // unambiguously: "a b%" becomes "a%20b%25", and the two UTF-8 bytes of "é" become
        // "%C3%A9".
        if (attrChar) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string contentDisposition(std::string_view name) {
    // The two single quotes enclose an empty language tag and belong to the syntax. Line breaks
    // and quotes in the name are encoded, so they cannot end the header value early.
    return "attachment; filename*=UTF-8''" + percentEncode(name);
}

// The numbers are written as given, with no unit conversion or range check.
std::string subscriptionUserinfo(std::int64_t upload, std::int64_t download, std::int64_t total,
                                 std::int64_t expire) {
    return "upload=" + std::to_string(upload) + "; download=" + std::to_string(download) +
           "; total=" + std::to_string(total) + "; expire=" + std::to_string(expire);
}

}  // namespace orvane::devservice
