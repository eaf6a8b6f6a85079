#include "config/node_fields.h"

#include "config/config_error.h"

#include <yaml-cpp/yaml.h>

namespace clash {

std::string textField(const YAML::Node& n, const std::string& what) {
    if (!n || !n.IsScalar())
        throw ConfigError(what + " must be a text");
    return n.Scalar();
}

int integerField(const YAML::Node& n, const std::string& what, int lo, int hi) {
    try {
        const long long v = n.as<long long>();
        if (v < lo || v > hi)
            throw ConfigError(what + " is out of range");
        return static_cast<int>(v);
    } catch (const YAML::Exception&) {
        throw ConfigError(what + " must be a number");
    }
}

bool booleanField(const YAML::Node& n, const std::string& what) {
    bool out = false;
    if (!n || !n.IsScalar() || !YAML::convert<bool>::decode(n, out))
        throw ConfigError(what + " must be true or false");
    return out;
}

}  // namespace clash
