/*
 * Converts both kinds of profile to and from their stored JSON and builds them from argument
 * records. Reading starts at ProfileBase::fromJson, which picks the kind and hands the same value
 * to that class's own fromJson; this fills the shared fields through readCommon and then adds its
 * own. Writing mirrors it: each subclass extends the object made by the base toJson.
 */
#include "app/bean/profile_base_bean.h"

#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"

// ---- ProfileBase ----

Json ProfileBase::toJson() const {
    JsonObject out;
    out["type"] = JsonMapping::toJson(type());
    out["file"] = JsonMapping::writeText(file);
    out["name"] = JsonMapping::writeText(name);
    out["time"] = JsonMapping::toJson(time);
    return out;
}

std::shared_ptr<ProfileBase> ProfileBase::fromJson(const Json& value) {
    if (!value.is_object())
        JsonMapping::throwWrongType("a profile object", value);
    const Json* type = JsonMapping::member(value, "type");
    if (!type || !type->is_string()) {
        throw JsonMappingError("ProfileBase: required key \"type\" is missing or not text");
    }
    // Text that names no known kind matches neither test and reaches the throw at the end, whose
    // message quotes the value found.
    const auto kind = fromWire<ProfileType>(JsonMapping::readText(*type));
    if (kind == ProfileType::URL)
        return std::make_shared<ProfileURL>(ProfileURL::fromJson(value));
    if (kind == ProfileType::FILE)
        return std::make_shared<ProfileFile>(ProfileFile::fromJson(value));
    throw JsonMappingError("ProfileBase: unknown profile type " +
                           JsonMapping::dumpCompact(*type).toStdString());
}

void ProfileBase::readCommon(const Json& value) {
    file = textOr(value, "file");
    name = textOr(value, "name");
    time = timeOr(value, "time", QDateTime::currentDateTime());
    // The edit flags are not in the JSON, so a loaded profile shows both, whatever they were when
    // it was saved.
    showEditName = true;
    showEditSource = true;
}

QString ProfileBase::textOr(const Json& object, const char* key, const QString& fallback) {
    const Json* found = JsonMapping::member(object, key);
    return found && found->is_string() ? JsonMapping::readText(*found) : fallback;
}

// Null counts as missing. A value readInteger rejects with a JsonMappingError also gives the
// fallback, so one bad number does not cost the whole profile.
qint64 ProfileBase::integerOr(const Json& object, const char* key, qint64 fallback) {
    const Json* found = JsonMapping::member(object, key);
    if (!found || found->is_null())
        return fallback;
    try {
        return JsonMapping::readInteger(*found);
    } catch (const JsonMappingError&) {
        return fallback;
    }
}

// Accepts an integer as milliseconds since the epoch, or text that parseDateTime understands:
// 1700000000000 is 14 November 2023, 22:13:20 UTC. Other types, such as a fractional number, give
// the fallback.
QDateTime ProfileBase::timeOr(const Json& object, const char* key, const QDateTime& fallback) {
    const Json* found = JsonMapping::member(object, key);
    if (!found)
        return fallback;
    if (found->is_int64())
        return QDateTime::fromMSecsSinceEpoch(found->get_int64());
    if (!found->is_string())
        return fallback;
    return JsonMapping::parseDateTime(JsonMapping::readText(*found)).value_or(fallback);
}

// ---- ProfileURL ----

ProfileURL::ProfileURL(const Args& args)
    : url(args.url), interval(args.interval), userinfo(args.userinfo) {
    // These members belong to the base class, so they are assigned in the body; an initializer
    // list can name only a class's own members and its bases.
    file = args.file;
    name = args.name;
    time = args.time.value_or(QDateTime::currentDateTime());
    showEditName = args.showEditName;
    showEditSource = args.showEditSource;
}

// Copies as the concrete type, so a caller holding only a ProfileBase pointer gets url, interval
// and userinfo too, in an object it can change without touching this one.
std::shared_ptr<ProfileBase> ProfileURL::clone() const {
    return std::make_shared<ProfileURL>(*this);
}

Json ProfileURL::toJson() const {
    Json value = ProfileBase::toJson();
    // A reference into `value`, so the keys added below end up in the returned object.
    // get_object() does not check the type; this relies on the base toJson returning an object.
    JsonObject& out = value.get_object();
    out["url"] = JsonMapping::writeText(url);
    out["interval"] = interval;
    // Unknown figures are written as null, which fromJson reads back as unset because it accepts
    // only an object here.
    out["sub-userinfo"] = userinfo ? JsonMapping::toJson(*userinfo) : Json(nullptr);
    return value;
}

ProfileURL ProfileURL::emptyBean() {
    return ProfileURL(Args{});
}

ProfileURL ProfileURL::defaultBean(const QString& file, const QString& name, const QDateTime& time,
                                   const QString& url) {
    return ProfileURL(Args{.file = file, .name = name, .time = time, .url = url});
}

ProfileURL ProfileURL::fromJson(const Json& value) {
    ProfileURL out;
    out.readCommon(value);
    out.url = textOr(value, "url");
    out.interval = integerOr(value, "interval", 0);
    const Json* info = JsonMapping::member(value, "sub-userinfo");
    if (info && info->is_object()) {
        try {
            out.userinfo = JsonMapping::decode<SubUserinfo>(*info);
        } catch (const JsonMappingError&) {
            out.userinfo.reset();  // figures that cannot be read are shown as unknown
        }
    }
    return out;
}

// ---- ProfileFile ----

ProfileFile::ProfileFile(const Args& args) : path(args.path) {
    file = args.file;
    name = args.name;
    time = args.time.value_or(QDateTime::currentDateTime());
    showEditName = args.showEditName;
    showEditSource = args.showEditSource;
}

std::shared_ptr<ProfileBase> ProfileFile::clone() const {
    return std::make_shared<ProfileFile>(*this);
}

Json ProfileFile::toJson() const {
    Json value = ProfileBase::toJson();
    // An unset path is written as null, not as empty text, and fromJson leaves path unset for
    // anything but text.
    value.get_object()["path"] = path ? JsonMapping::writeText(*path) : Json(nullptr);
    return value;
}

ProfileFile ProfileFile::emptyBean() {
    return ProfileFile(Args{});
}

ProfileFile ProfileFile::defaultBean(const QString& file, const QString& name,
                                     const QDateTime& time) {
    return ProfileFile(Args{.file = file, .name = name, .time = time});
}

// Does not look at "type"; choosing the kind is left to ProfileBase::fromJson, which calls this
// after its check.
ProfileFile ProfileFile::fromJson(const Json& value) {
    ProfileFile out;
    out.readCommon(value);
    const Json* path = JsonMapping::member(value, "path");
    if (path && path->is_string())
        out.path = JsonMapping::readText(*path);
    return out;
}
