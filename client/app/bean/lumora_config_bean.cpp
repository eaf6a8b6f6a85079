#include "app/bean/lumora_config_bean.h"

#include "app/utils/build_settings.h"
#include "app/utils/constants.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

void say(const QString& line) {
    qInfo().noquote() << line;
}

// `blank` tells a whitespace-only file, which yields an empty object, from a file that really
// holds `{}`. A file that cannot be opened or parsed, or that holds another JSON type, throws, and
// formFile turns that into the defaults.
JsonObject readObject(const QString& path, bool& blank) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read " + path + ": " + file.errorString()).toStdString());
    }
    const QByteArray text = file.readAll();
    blank = text.trimmed().isEmpty();
    if (blank)
        return {};
    Json value = JsonMapping::parse(text);
    if (!value.is_object())
        JsonMapping::throwWrongType("a JSON object", value);
    return std::move(value.get_object());
}

}  // namespace

LumoraConfig LumoraConfig::defaultConfig() {
    LumoraConfig c;
    c.mmdbUrl = QString::fromUtf8(BuildSettings::defaultMmdbUrl);
    c.delayTestUrl = QString::fromUtf8(BuildSettings::defaultDelayTestUrl);
    return c;
}

LumoraConfig LumoraConfig::copyWith(const LumoraConfigChanges& changes) const {
    LumoraConfig c = *this;
    // An unset member means "keep", so a caller cannot clear selectedFile or tunIf through this
    // method; only the repair below can unset the selection.
    if (changes.selectedFile)
        c.selectedFile = changes.selectedFile;
    if (changes.profiles)
        c.profiles = *changes.profiles;
    if (changes.mmdbUrl)
        c.mmdbUrl = *changes.mmdbUrl;
    if (changes.delayTestUrl)
        c.delayTestUrl = *changes.delayTestUrl;
    if (changes.tunIf)
        c.tunIf = changes.tunIf;

    // Checked on every copy, even when neither the selection nor the list was changed. With
    // profiles A and B and B selected, passing a list that holds only A moves the selection to A.
    const bool selectionValid =
        c.selectedFile &&
        std::any_of(c.profiles.cbegin(), c.profiles.cend(),
                    [&](const ProfilePtr& p) { return p && p->file == *c.selectedFile; });
    if (!selectionValid) {
        c.selectedFile = c.profiles.isEmpty() || !c.profiles.first()
                             ? std::nullopt
                             : std::optional<QString>(c.profiles.first()->file);
    }
    return c;
}

QString LumoraConfig::filePath() {
    return Constants::homeDir() + QStringLiteral("/lumora.json");
}

LumoraConfig LumoraConfig::formFile() {
    return formFile(filePath());
}

LumoraConfig LumoraConfig::formFile(const QString& path) {
    if (!QFileInfo::exists(path))
        return defaultConfig();
    try {
        bool blank = false;
        JsonObject object = readObject(path, blank);
        if (blank) {
            say(QStringLiteral("配置文件为空，使用默认配置"));
            return defaultConfig();
        }
        const LumoraConfig defaults = defaultConfig();
        // The mapping requires both address keys, so absent ones are filled in before decoding. A
        // key that is present, whatever its value, is left for the decoder to judge.
        if (!object.contains("mmdb-url"))
            object["mmdb-url"] = JsonMapping::writeText(defaults.mmdbUrl);
        if (!object.contains("delay-test-url")) {
            object["delay-test-url"] = JsonMapping::writeText(defaults.delayTestUrl);
        }
        // Stored profiles are not read back; the subscription import adds the user's profile again.
        object["profiles"] = JsonArray();
        say(QStringLiteral("暂时跳过profiles解析以避免ProfileURL错误，profiles已设置为空数组"));
        std::optional<LumoraConfig> config =
            JsonMapping::decode<LumoraConfig>(Json(std::move(object)));
        if (!config) {
            say(QStringLiteral("配置文件反序列化失败，使用默认配置"));
            return defaults;
        }
        return *config;
    } catch (const std::exception& e) {
        say(QStringLiteral("配置文件解析失败: ") + QString::fromUtf8(e.what()) +
            QStringLiteral("，使用默认配置"));
        return defaultConfig();
    }
}

std::optional<ProfileList> LumoraConfig::storedProfiles(const QString& path) {
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        bool blank = false;
        const JsonObject object = readObject(path, blank);
        const auto found = object.find("profiles");
        if (blank || found == object.end() || !found->value().is_array())
            return std::nullopt;
        ProfileList profiles;
        for (const Json& entry : found->value().get_array()) {
            try {
                if (ProfilePtr profile = ProfileBase::fromJson(entry))
                    profiles.append(profile);
            } catch (const std::exception&) {
                // One unreadable entry does not hide the others.
            }
        }
        return profiles;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool LumoraConfig::saveFile() const {
    return saveFile(filePath());
}

bool LumoraConfig::saveFile(const QString& path) const {
    QSaveFile file(path);
    const QByteArray content = JsonMapping::encode(*this);
    // The chain stops at the first failure, so commit() runs only after a complete write. Without
    // a commit QSaveFile drops its temporary file and the previous settings stay in place.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly) ||
        file.write(content) != content.size() || !file.commit()) {
        qWarning().noquote() << QStringLiteral("保存配置文件失败: ") + path + QStringLiteral(": ") +
                                    file.errorString();
        return false;
    }
    return true;
}
