// A profile: a Clash configuration file in the profiles directory plus where it came from.
// ProfileURL and ProfileFile are the two kinds; the stored form carries the kind in "type".
#pragma once

#include "app/bean/json_mapping.h"

#include <memory>

class ProfileBase;
using ProfilePtr = std::shared_ptr<const ProfileBase>;
using ProfileList = QList<ProfilePtr>;

class ProfileBase {
public:
    virtual ~ProfileBase() = default;

    QString file;  // "<milliseconds since the epoch>.yaml" inside the profiles directory
    QString name;
    QDateTime time = QDateTime::currentDateTime();  // last download or copy
    bool showEditName = true;                       // not stored
    bool showEditSource = true;                     // not stored

    virtual ProfileType type() const = 0;
    virtual std::shared_ptr<ProfileBase> clone() const = 0;

    // The stored form: "type", "file", "name", "time", then the kind's own keys.
    virtual Json toJson() const;

    // Reads a stored profile of either kind, chosen by "type". Throws JsonMappingError when
    // "type" is missing or names no kind; everything else is read tolerantly.
    static std::shared_ptr<ProfileBase> fromJson(const Json& value);

protected:
    ProfileBase() = default;
    ProfileBase(const ProfileBase&) = default;
    ProfileBase& operator=(const ProfileBase&) = default;

    // Tolerant reading of the common keys: missing texts become "", an unreadable time now.
    void readCommon(const Json& value);

    static QString textOr(const Json& object, const char* key, const QString& fallback = {});
    static qint64 integerOr(const Json& object, const char* key, qint64 fallback);
    static QDateTime timeOr(const Json& object, const char* key, const QDateTime& fallback);
};

template <>
struct JsonMapping::JsonCodec<ProfilePtr> {
    static std::optional<ProfilePtr> read(const Json& j) { return ProfileBase::fromJson(j); }
    static Json write(const ProfilePtr& v) { return v ? v->toJson() : Json(nullptr); }
};
