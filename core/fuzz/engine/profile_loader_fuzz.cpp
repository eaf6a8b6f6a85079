// The profile loader as the engine runs it: the event reader with its YAML bounds, the
// profile's shape, and building the running configuration. Anything but a ConfigError
// escaping is a finding.
#include "config/config_error.h"
#include "config/profile_reader.h"
#include "engine/running_config.h"
#include "protocol/factory.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace clash;
    YamlLimits limits;
    limits.maxBytes = 1 << 20;
    limits.maxExpandedNodes = 200'000;
    try {
        const ProfileText read =
            readProfile(std::string_view(reinterpret_cast<const char*>(data), size), limits);
        const Profile& p = read.profile;
        auto rc = buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr,
                                     [](const YAML::Node& n) { return protocol::makeOutbound(n); });
        (void)rc->rules->size();
    } catch (const ConfigError&) {
    }
    return 0;
}
