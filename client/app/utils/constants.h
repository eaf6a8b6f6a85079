// Process-wide values fixed once at start-up: the home directory of every file the client
// writes, and the address of the core's controller.
#pragma once

#include <QString>

#include <optional>

class Constants {
public:
    // Both throw std::logic_error naming the member when read before being set, or set twice.
    static QString homeDir();
    static void setHomeDir(const QString& dir);
    static QString rustAddr();
    static void setRustAddr(const QString& addr);

    static constexpr bool isDesktop = true;

    // The built-in account API and website of the build settings, used while no cloud
    // configuration was loaded at start-up (GlobalConfigManager answers with the loaded ones).
    static QString apiBaseUrl();
    // apiBaseUrl followed by `path` (one leading "/" of `path` removed).
    static QString getApiUrl(const QString& path);
    static QString homeUrl();

private:
    static std::optional<QString> _homeDir;
    static std::optional<QString> _rustAddr;
};
