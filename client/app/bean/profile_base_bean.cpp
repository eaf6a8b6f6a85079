#include "app/bean/profile_base_bean.h"

#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"

// ---- ProfileBase ----

Json ProfileBase::toJson() const {
    Json out = Json::object();
    out["type"] = JsonMapping::toJson(type());
    out["file"] = JsonMapping::writeText(file);
    out["name"] = JsonMapping::writeText(name);
    out["time"] = JsonMapping::toJson(time);
    return out;
}

std::shared_ptr<ProfileBase> ProfileBase::fromJson(const Json& value) {
    if (!value.is_object())
        JsonMapping::throwWrongType("a profile object", value);
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) {
        throw JsonMappingError("ProfileBase: required key \"type\" is missing or not text");
    }
    const auto kind = fromWire<ProfileType>(QString::fromStdString(type->get<std::string>()));
    if (kind == ProfileType::URL)
        return std::make_shared<ProfileURL>(ProfileURL::fromJson(value));
    if (kind == ProfileType::FILE)
        return std::make_shared<ProfileFile>(ProfileFile::fromJson(value));
    throw JsonMappingError("ProfileBase: unknown profile type " + type->dump());
}

void ProfileBase::readCommon(const Json& value) {
    file = textOr(value, "file");
    name = textOr(value, "name");
    time = timeOr(value, "time", QDateTime::currentDateTime());
    showEditName = true;
    showEditSource = true;
}

QString ProfileBase::textOr(const Json& object, const char* key, const QString& fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? JsonMapping::readText(*it) : fallback;
}

qint64 ProfileBase::integerOr(const Json& object, const char* key, qint64 fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    try {
        return JsonMapping::readInteger(*it);
    } catch (const JsonMappingError&) {
        return fallback;
    }
}

QDateTime ProfileBase::timeOr(const Json& object, const char* key, const QDateTime& fallback) {
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (it->is_number_integer())
        return QDateTime::fromMSecsSinceEpoch(it->get<qint64>());
    if (!it->is_string())
        return fallback;
    return JsonMapping::parseDateTime(JsonMapping::readText(*it)).value_or(fallback);
}

// ---- ProfileURL ----

ProfileURL::ProfileURL(const Args& args)
    : url(args.url), interval(args.interval), userinfo(args.userinfo) {
    file = args.file;
    name = args.name;
    time = args.time.value_or(QDateTime::currentDateTime());
    showEditName = args.showEditName;
    showEditSource = args.showEditSource;
}

std::shared_ptr<ProfileBase> ProfileURL::clone() const {
    return std::make_shared<ProfileURL>(*this);
}

Json ProfileURL::toJson() const {
    Json out = ProfileBase::toJson();
    out["url"] = JsonMapping::writeText(url);
    out["interval"] = interval;
    out["sub-userinfo"] = userinfo ? JsonMapping::toJson(*userinfo) : Json(nullptr);
    return out;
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
    auto info = value.find("sub-userinfo");
    if (info != value.end() && info->is_object()) {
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
    Json out = ProfileBase::toJson();
    out["path"] = path ? JsonMapping::writeText(*path) : Json(nullptr);
    return out;
}

ProfileFile ProfileFile::emptyBean() {
    return ProfileFile(Args{});
}

ProfileFile ProfileFile::defaultBean(const QString& file, const QString& name,
                                     const QDateTime& time) {
    return ProfileFile(Args{.file = file, .name = name, .time = time});
}

ProfileFile ProfileFile::fromJson(const Json& value) {
    ProfileFile out;
    out.readCommon(value);
    auto path = value.find("path");
    if (path != value.end() && path->is_string())
        out.path = JsonMapping::readText(*path);
    return out;
}
