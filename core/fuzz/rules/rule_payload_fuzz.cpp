// Rule providers' content as the network delivers it: any bytes, read with each behaviour and
// format, must give a rule set or a ConfigError, and a set must answer matches for names and
// addresses taken from the same input.
// Input: one byte choosing behaviour and format, then the content.
#include "config/config_error.h"
#include "rules/rule_payload.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string_view>

using namespace clash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const auto behavior = static_cast<RuleBehavior>(data[0] % 3);
    const auto format = (data[0] / 3) % 2 == 0 ? RuleFormat::Text : RuleFormat::Yaml;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    ProfileLimits limits;
    limits.maxRules = 10'000;
    YamlLimits yaml;
    yaml.maxExpandedNodes = 100'000;
    RulePayload payload;
    try {
        payload = readRulePayload(text, behavior, format, yaml, limits);
    } catch (const ConfigError&) {
        return 0;
    }
    // Names from the content's own lines, and an address from its first bytes.
    std::size_t start = 0;
    for (int i = 0; i < 8 && start < text.size(); ++i) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        Metadata md;
        md.destination.host =
            std::string(text.substr(start, std::min<std::size_t>(end - start, 300)));
        md.destination.port = 443;
        if (md.destination.host.empty())
            md.destination.host = "a";
        RuleMatch m;
        if (payload.rules->match(md, nullptr, m) == RuleSet::Outcome::NeedsResolve) {
            boost::asio::ip::address_v4::bytes_type b{};
            for (std::size_t k = 0; k < b.size() && k < text.size(); ++k)
                b[k] = static_cast<unsigned char>(text[k]);
            md.resolvedIp = boost::asio::ip::address_v4(b);
            (void)payload.rules->match(md, nullptr, m);
        }
        start = end + 1;
    }
    return 0;
}
