// A profile downloaded from a subscription address.
#pragma once

#include "app/bean/profile_base_bean.h"
#include "app/bean/sub_userinfo_bean.h"

// Adds a subscription address, an update interval and optional subscription figures to the shared
// profile fields. Instances are built from Args, by the factories or from stored JSON.
class ProfileURL final : public ProfileBase {
public:
    // Callers name just the members they need, as defaultBean does; designated initializers must
    // follow the order declared here, so reordering members can break those calls.
    struct Args {
        QString file = {};
        qint64 interval = 0;
        QString name = {};
        std::optional<QDateTime> time = {};  // now when unset
        QString url = {};
        bool showEditName = true;
        bool showEditSource = true;
        std::optional<SubUserinfo> userinfo = {};
    };

    ProfileURL() = default;
    explicit ProfileURL(const Args& args);

    QString url;
    qint64 interval = 0;  // the first "profile-update-interval" header received; stored only
    std::optional<SubUserinfo> userinfo;

    ProfileType type() const override { return ProfileType::URL; }
    std::shared_ptr<ProfileBase> clone() const override;
    Json toJson() const override;

    static ProfileURL emptyBean();
    static ProfileURL defaultBean(const QString& file, const QString& name, const QDateTime& time,
                                  const QString& url = {});
    static ProfileURL fromJson(const Json& value);
};
