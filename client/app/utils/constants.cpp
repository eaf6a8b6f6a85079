/*
 * Holds two start-up values in optional slots that can be set at most once, and joins API
 * addresses from the build settings. Start-up code must call a setter before anything reads the
 * matching getter.
 */
#include "app/utils/constants.h"

#include "app/utils/build_settings.h"

#include <stdexcept>

std::optional<QString> Constants::_homeDir;
std::optional<QString> Constants::_rustAddr;

namespace {

QString readOnce(const std::optional<QString>& slot, const char* name) {
    if (!slot)
        throw std::logic_error(std::string("Constants.") + name + " read before it was set");
    return *slot;
}

// An empty string also counts as set, because the check looks at the optional and not at the text.
void writeOnce(std::optional<QString>& slot, const QString& value, const char* name) {
    if (slot)
        throw std::logic_error(std::string("Constants.") + name + " is already set");
    slot = value;
}

}  // namespace

QString Constants::homeDir() {
    return readOnce(_homeDir, "homeDir");
}
void Constants::setHomeDir(const QString& dir) {
    writeOnce(_homeDir, dir, "homeDir");
}
QString Constants::rustAddr() {
    return readOnce(_rustAddr, "rustAddr");
}
void Constants::setRustAddr(const QString& addr) {
    writeOnce(_rustAddr, addr, "rustAddr");
}

QString Constants::apiBaseUrl() {
    return QString::fromUtf8(BuildSettings::defaultApiBaseUrl);
}

QString Constants::getApiUrl(const QString& path) {
    // No slash is added: "/a" and "a" both give the base followed by "a".
    return apiBaseUrl() + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}

QString Constants::homeUrl() {
    return QString::fromUtf8(BuildSettings::defaultWebsiteUrl);
}
