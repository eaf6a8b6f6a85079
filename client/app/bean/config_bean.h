// The core's settings as the client sees them, and their file config.yaml in the home directory.
#pragma once

#include "app/bean/tun_bean.h"

// The scalar settings a caller may change with Config::copyWith; unset members keep their value.
struct ConfigChanges {
    std::optional<qint64> mixedPort = {};
    std::optional<qint64> redirPort = {};
    std::optional<qint64> tproxyPort = {};
    std::optional<bool> allowLan = {};
    std::optional<Mode> mode = {};
    std::optional<LogLevel> logLevel = {};
    std::optional<bool> ipv6 = {};
};

struct Config {
    std::optional<qint64> mixedPort;
    std::optional<qint64> redirPort;
    std::optional<qint64> tproxyPort;
    std::optional<bool> allowLan;
    std::optional<Mode> mode;
    std::optional<LogLevel> logLevel;
    std::optional<bool> ipv6;
    std::optional<Tun> tun;

    static constexpr const char* jsonName = "Config";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(
            optional("mixed-port", &Config::mixedPort), optional("redir-port", &Config::redirPort),
            optional("tproxy-port", &Config::tproxyPort), optional("allow-lan", &Config::allowLan),
            optional("mode", &Config::mode), optional("log-level", &Config::logLevel),
            optional("ipv6", &Config::ipv6), optional("tun", &Config::tun));
    }

    // Only the mixed port 7890.
    static Config defaultConfig();

    // A new record with the given scalar fields replaced and `tun` carried over unchanged.
    // The settings store reads its TUN switch from this record and patches the core with the
    // whole record after each change; dropping `tun` here would show TUN as off after any
    // unrelated change (until the next reload) and send a null "tun" instead of the known state.
    Config copyWith(const ConfigChanges& changes) const;

    // config.yaml in the home directory; the path is fixed at its first use.
    static QString filePath();
    static bool fileExist();

    // Merges the seven scalar settings into config.yaml and replaces the file atomically.
    // Throws std::runtime_error when the home directory is missing, the existing file cannot be
    // read or is not valid YAML, or the new file cannot be written.
    void saveFile() const;
    void saveFile(const QString& path) const;

    friend bool operator==(const Config&, const Config&) = default;
};
