/*
 * Tests a profile by doing the work of a load and discarding the result. The file check looks at
 * the size, reads the bytes and hands them to the text check, which parses, builds and turns an
 * exception into a message. Failure shows as valid left false.
 */
#include "controller/profile_check.h"

#include "config/profile_reader.h"
#include "engine/running_config.h"
#include "group/delay_book.h"
#include "protocol/factory.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace clash::controller {

ProfileCheck checkProfileText(std::string_view text) {
    ProfileCheck check;
    try {
        const Profile profile = readProfile(text).profile;
        // The running configuration is built and dropped: it names unknown proxy types,
        // unknown group members and rule targets just as a load would.
        buildRunningConfig(profile, std::make_shared<DelayBook>(), nullptr, nullptr,
                           protocol::makeOutbound);
        // Reached only when neither call above threw, so a profile that fails keeps counts of 0.
        check.valid = true;
        check.proxies = profile.proxies.size();
        check.groups = profile.groups.size();
        check.rules = profile.rules.size();
    } catch (const std::exception& e) {
        check.message = e.what();
    }
    return check;
}

ProfileCheck checkProfileFile(const std::filesystem::path& path) {
    ProfileCheck check;
    // With an error_code, file_size reports a missing file here instead of throwing.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        check.message = "cannot read the profile: " + ec.message();
        return check;
    }
    // A file of exactly maxBytes still passes.
    if (size > YamlLimits{}.maxBytes) {
        check.message =
            "the profile is larger than " + std::to_string(YamlLimits{}.maxBytes) + " bytes";
        return check;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        check.message = "cannot read the profile";
        return check;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return checkProfileText(text);
}

}  // namespace clash::controller
