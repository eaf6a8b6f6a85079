// A profile copied from a YAML file picked on disk.
#pragma once

#include "app/bean/profile_base_bean.h"

class ProfileFile final : public ProfileBase {
public:
    struct Args {
        QString file = {};
        QString name = {};
        std::optional<QDateTime> time = {};  // now when unset
        std::optional<QString> path = {};
        bool showEditName = true;
        bool showEditSource = true;
    };

    ProfileFile() = default;
    explicit ProfileFile(const Args& args);

    std::optional<QString> path;  // the imported file's full path

    ProfileType type() const override { return ProfileType::FILE; }
    std::shared_ptr<ProfileBase> clone() const override;
    Json toJson() const override;

    static ProfileFile emptyBean();
    static ProfileFile defaultBean(const QString& file, const QString& name, const QDateTime& time);
    static ProfileFile fromJson(const Json& value);
};
