// The client's own settings, kept in lumora.json in the home directory.
#pragma once

#include "app/bean/profile_base_bean.h"

// Arguments of LumoraConfig::copyWith; unset members keep the old value.
struct LumoraConfigChanges {
    std::optional<QString> selectedFile = {};
    std::optional<ProfileList> profiles = {};
    std::optional<QString> mmdbUrl = {};
    std::optional<QString> delayTestUrl = {};
    std::optional<bool> tunIf = {};
};

struct LumoraConfig {
    std::optional<QString> selectedFile;  // file of the active profile; unset when none
    ProfileList profiles;                 // in the order they were added
    QString mmdbUrl;
    QString delayTestUrl;
    std::optional<bool> tunIf;  // true: connect through TUN; false or unset: system proxy

    static constexpr const char* jsonName = "LumoraConfig";
    static auto jsonFields() {
        using namespace JsonMapping;
        using L = LumoraConfig;
        return std::make_tuple(
            optional("selected-file", &L::selectedFile), required("profiles", &L::profiles),
            required("mmdb-url", &L::mmdbUrl), required("delay-test-url", &L::delayTestUrl),
            optional("tun-if", &L::tunIf));
    }

    // No selection, no profiles, tunIf unset and the built-in download and delay-test addresses.
    static LumoraConfig defaultConfig();

    // Replaces the given fields, then repairs the selection: when no profile has the selected
    // file, the first profile becomes selected, or none when the list is empty.
    LumoraConfig copyWith(const LumoraConfigChanges& changes) const;

    // lumora.json in the home directory; the path is fixed at its first use.
    static QString filePath();

    // The record stored in lumora.json, or the default record; never fails. Stored profiles are
    // not read back (the list always starts empty), and each fallback prints its console line.
    static LumoraConfig formFile();
    static LumoraConfig formFile(const QString& path);

    // The profiles lumora.json at `path` records, which formFile leaves out: entries that cannot
    // be read are skipped. Nothing when the file is missing or cannot be read as settings (then
    // nobody can tell which profile files belong to a profile).
    static std::optional<ProfileList> storedProfiles(const QString& path);

    // Writes the record, one-space indented, creating missing directories; the file is replaced
    // atomically. Returns false (and prints why) when it could not be written.
    bool saveFile() const;
    bool saveFile(const QString& path) const;
};
