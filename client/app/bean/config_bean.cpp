/*
 * Turns the scalar settings of a Config into YAML text and folds them into config.yaml while
 * keeping the file's other keys. saveFile checks the folder, reads the old content, lets
 * ConfigYaml::merge combine it with the output of settingsOf, and swaps the result in. A failure
 * on the way throws and leaves the old file in place.
 */
#include "app/bean/config_bean.h"

#include "app/bean/config_yaml.h"
#include "app/utils/constants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace {

std::string plain(qint64 value) {
    return std::to_string(value);
}
std::string plain(bool value) {
    return value ? "true" : "false";
}
template <WireEnum E>
std::string text(E value) {
    return ConfigYaml::quoted(toWire(value).toStdString());
}

// The settings to merge, in the order in which new keys are appended.
std::vector<ConfigYaml::Setting> settingsOf(const Config& c) {
    std::vector<ConfigYaml::Setting> out;
    // An unset member adds no entry, so the merge leaves that key as the file has it. The tun
    // member is not listed and is not written from here.
    if (c.redirPort)
        out.emplace_back("redir-port", plain(*c.redirPort));
    if (c.tproxyPort)
        out.emplace_back("tproxy-port", plain(*c.tproxyPort));
    if (c.mixedPort)
        out.emplace_back("mixed-port", plain(*c.mixedPort));
    if (c.allowLan)
        out.emplace_back("allow-lan", plain(*c.allowLan));
    if (c.mode)
        out.emplace_back("mode", text(*c.mode));
    if (c.logLevel)
        out.emplace_back("log-level", text(*c.logLevel));
    if (c.ipv6)
        out.emplace_back("ipv6", plain(*c.ipv6));
    return out;
}

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

std::optional<QByteArray> readExisting(const QString& path) {
    QFile file(path);
    // A missing file is a normal case, but one that cannot be opened must throw: taking it for
    // missing would replace all its keys with just these settings.
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

// Writes beside the target and renames over it, so config.yaml is either the old file or the
// new one, never missing or cut short, whatever moment the process dies.
void replaceAtomically(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    // Comparing the size catches a short write. Without a successful commit, QSaveFile leaves the
    // target untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
}

}  // namespace

Config Config::defaultConfig() {
    Config c;
    c.mixedPort = 7890;
    return c;
}

Config Config::copyWith(const ConfigChanges& changes) const {
    // Since an empty change means "keep", this method cannot set a field back to unset.
    Config c = *this;
    if (changes.mixedPort)
        c.mixedPort = changes.mixedPort;
    if (changes.redirPort)
        c.redirPort = changes.redirPort;
    if (changes.tproxyPort)
        c.tproxyPort = changes.tproxyPort;
    if (changes.allowLan)
        c.allowLan = changes.allowLan;
    if (changes.mode)
        c.mode = changes.mode;
    if (changes.logLevel)
        c.logLevel = changes.logLevel;
    if (changes.ipv6)
        c.ipv6 = changes.ipv6;
    return c;
}

QString Config::filePath() {
    return Constants::homeDir() + QStringLiteral("/config.yaml");
}

bool Config::fileExist() {
    return QFileInfo::exists(filePath());
}

void Config::saveFile() const {
    saveFile(filePath());
}

void Config::saveFile(const QString& path) const {
    const QFileInfo info(path);
    if (!info.dir().exists()) {
        fail(QStringLiteral("cannot write %1: the directory %2 does not exist")
                 .arg(path, info.dir().path()));
    }
    // The merge finishes before the target is opened for writing, so invalid YAML throws without
    // touching the file.
    replaceAtomically(path, ConfigYaml::merge(readExisting(path), settingsOf(*this)));
}
