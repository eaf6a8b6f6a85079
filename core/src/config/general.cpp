/*
 * Builds the general settings from a parsed config.yaml by starting from the defaults and
 * overwriting a field only when its value is usable. Values are converted by read, and ports pass
 * through readPort, which adds a range check on top. A bad value costs one warning line and the
 * remaining keys are still read.
 */
#include "config/general.h"

#include "config/wire.h"

#include <yaml-cpp/yaml.h>

namespace clash {

namespace {

template <class T>
void read(const YAML::Node& root, const char* key, T& out, std::vector<std::string>& warnings) {
    // An absent or null key is not an error and gives no warning.
    const YAML::Node n = root[key];
    if (!n || n.IsNull())
        return;
    try {
        // The conversion throws before the assignment, so a failed one leaves the old value in
        // place.
        out = n.as<T>();
    } catch (const YAML::Exception&) {
        warnings.push_back(std::string("config.yaml: ignoring ") + key + ": not a valid value");
    }
}

void readPort(const YAML::Node& root, const char* key, int& out,
              std::vector<std::string>& warnings) {
    // Works on a copy so that a number such as 70000 is reported without reaching the setting.
    // After a failed conversion the copy still holds the old port.
    int v = out;
    read(root, key, v, warnings);
    if (!isPortNumber(v)) {
        warnings.push_back(std::string("config.yaml: ignoring ") + key + ": port out of range");
        return;
    }
    out = v;
}

}  // namespace

GeneralSettings parseGeneral(const YAML::Node& root, std::vector<std::string>& warnings) {
    GeneralSettings g;
    if (!root || !root.IsMap())
        return g;
    readPort(root, "mixed-port", g.mixedPort, warnings);
    readPort(root, "redir-port", g.redirPort, warnings);
    readPort(root, "tproxy-port", g.tproxyPort, warnings);
    read(root, "allow-lan", g.allowLan, warnings);
    read(root, "ipv6", g.ipv6, warnings);
    std::string text;
    if (root["mode"] && root["mode"].IsScalar()) {
        if (auto m = modeFromText(root["mode"].Scalar()))
            g.mode = *m;
        else
            warnings.push_back("config.yaml: ignoring mode: unknown value");
    }
    if (root["log-level"] && root["log-level"].IsScalar()) {
        if (auto l = logLevelFromText(root["log-level"].Scalar()))
            g.logLevel = *l;
        else
            warnings.push_back("config.yaml: ignoring log-level: unknown value");
    }
    if (const YAML::Node tun = root["tun"]; tun && tun.IsMap())
        read(tun, "enable", g.tunEnable, warnings);
    return g;
}

bool isControllerKey(std::string_view key) {
    static constexpr std::string_view keys[] = {
        "external-controller",     "external-ui",      "secret",
        "external-controller-tls", "external-ui-name", "external-ui-url",
        "external-controller-cors"};
    // The match is exact and case-sensitive.
    for (auto k : keys)
        if (k == key)
            return true;
    return false;
}

}  // namespace clash
