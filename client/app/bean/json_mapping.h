// The JSON mapping shared by every record of the client.
//
// A record is a plain struct that names itself (`jsonName`) and lists its fields once
// (`jsonFields()`), each with its JSON key and presence. From that list the record is read
// from and written to JSON by the rules below; special field types (the proxy listing, the
// profile kinds) plug in through their own JsonCodec specialisation.
//
// Reading: keys no field declares are ignored; a missing key and null are both "absent";
// an absent required field fails the whole decode with an error naming record and key;
// enumerations match their wire value exactly (anything else is absent); integers are 64-bit
// and may come as a decimal number in a JSON string; date-times accept "2024-05-01 08:30:00.000"
// and ISO 8601. Writing: every field in declaration order, absent ones as null, date-times in
// the local form "yyyy-MM-dd HH:mm:ss.zzz", text indented by one space per level.
//
// Boost.JSON is the client's one JSON library: its parser is fast enough for the core's large
// listings, and its objects keep insertion order, which writing in declaration order needs.
// Everything else in the client reads and writes JSON through this header.
#pragma once

#include "app/bean/ordered_map.h"
#include "app/enum/type_enum.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

// A JSON text or value that cannot be mapped onto the requested record.
class JsonMappingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace JsonMapping {

enum class Presence {
    Required,  // must be present and non-null
    Optional,  // the member is a std::optional; absent leaves it empty
    Keep,      // absent keeps the value the record was constructed with
};

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(const char* key, M R::*member) {
    return {key, member, Presence::Required};
}
template <class R, class V>
constexpr Field<R, std::optional<V>> optional(const char* key, std::optional<V> R::*member) {
    return {key, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> keep(const char* key, M R::*member) {
    return {key, member, Presence::Keep};
}

template <class R>
concept JsonRecord = requires {
    { R::jsonName } -> std::convertible_to<const char*>;
    R::jsonFields();
};

template <class T>
struct JsonCodec;

// ---- reading helpers ----

[[noreturn]] void throwWrongTypeName(const char* expected, const char* actual);
// "null", "boolean", "number", "string", "array" or "object".
const char* typeName(const Json& value);
[[noreturn]] void throwWrongType(const char* expected, const Json& value);

// The member `key` of an object; nothing when the key is missing or `value` is no object.
const Json* member(const Json& value, std::string_view key);

QString readText(const Json& value);
qint64 readInteger(const Json& value);
bool readBool(const Json& value);
double readReal(const Json& value);
Json writeText(const QString& text);

// "2024-05-01 08:30:00.000", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.123456+08:00", ...
// Times without a zone are local. Returns nothing for text in any other form.
std::optional<QDateTime> parseDateTime(const QString& text);
// The local form "yyyy-MM-dd HH:mm:ss.zzz".
QString formatLocalDateTime(const QDateTime& time);
QDateTime readDateTime(const QString& text);  // throws JsonMappingError

// Parses JSON text into a value that owns its memory; throws JsonMappingError with the
// parser's reason.
Json parse(std::string_view text);
Json parse(const QByteArray& text);
inline Json parse(const char* text) {
    return parse(std::string_view(text));
}

// Parses JSON text into a tree that lives only during the call and hands its root to `use`:
// the tree sits in one arena, so decoding a large reply costs few allocations. Throws
// JsonMappingError.
void withParsed(std::string_view text, void (*use)(void*, const Json&), void* context);

// JSON text indented by one space per level, UTF-8.
QByteArray dumpIndented(const Json& value);
// JSON text on one line, UTF-8.
QByteArray dumpCompact(const Json& value);

// The value as QML sees JSON: objects as QVariantMap, arrays as QVariantList, integers as
// qint64, other numbers as double, null as std::nullptr_t (as Qt's own JSON classes give it).
QVariant toVariant(const Json& value);

// ---- codecs of the basic types: read returns nothing only for "absent" values ----

template <>
struct JsonCodec<QString> {
    static std::optional<QString> read(const Json& j) { return readText(j); }
    static Json write(const QString& v) { return writeText(v); }
};

template <>
struct JsonCodec<qint64> {
    static std::optional<qint64> read(const Json& j) { return readInteger(j); }
    static Json write(qint64 v) { return v; }
};

template <>
struct JsonCodec<bool> {
    static std::optional<bool> read(const Json& j) { return readBool(j); }
    static Json write(bool v) { return v; }
};

template <>
struct JsonCodec<double> {
    static std::optional<double> read(const Json& j) { return readReal(j); }
    static Json write(double v) { return v; }
};

template <>
struct JsonCodec<QDateTime> {
    static std::optional<QDateTime> read(const Json& j) { return readDateTime(readText(j)); }
    static Json write(const QDateTime& v) { return writeText(formatLocalDateTime(v)); }
};

// Any JSON value, carried as it is. The copy owns its memory: the value read may live in the
// arena of a decode call.
template <>
struct JsonCodec<Json> {
    static std::optional<Json> read(const Json& j) { return Json(j, boost::json::storage_ptr()); }
    static Json write(const Json& v) { return v; }
};

// The constant whose wire value equals the JSON text exactly. Wire values are ASCII, so the
// UTF-8 bytes are compared as they come, without building a QString. Throws for non-text.
template <WireEnum E>
std::optional<E> readWire(const Json& value) {
    const boost::json::string* text = value.if_string();
    if (!text)
        throwWrongType("text", value);
    const std::string_view bytes(text->data(), text->size());
    for (const auto& [constant, wire] : EnumInfo<E>::entries) {
        if (bytes == wire)
            return constant;
    }
    return std::nullopt;
}

template <WireEnum E>
struct JsonCodec<E> {
    static std::optional<E> read(const Json& j) { return readWire<E>(j); }
    static Json write(E v) { return writeText(toWire(v)); }
};

template <class T>
T readElement(const Json& j, const char* what) {
    if (j.is_null())
        throw JsonMappingError(std::string(what) + " holds null");
    std::optional<T> v = JsonCodec<T>::read(j);
    if (!v) {
        throw JsonMappingError(std::string(what) + " holds an unknown value " +
                               dumpCompact(j).toStdString());
    }
    return std::move(*v);
}

template <class T>
struct JsonCodec<QList<T>> {
    static std::optional<QList<T>> read(const Json& j) {
        const JsonArray* array = j.if_array();
        if (!array)
            throwWrongType("a list", j);
        QList<T> out;
        out.reserve(static_cast<qsizetype>(array->size()));
        for (const Json& element : *array)
            out.append(readElement<T>(element, "a list element"));
        return out;
    }
    static Json write(const QList<T>& v) {
        JsonArray out;
        out.reserve(static_cast<size_t>(v.size()));
        for (const T& element : v)
            out.push_back(JsonCodec<T>::write(element));
        return out;
    }
};

template <class T>
struct JsonCodec<OrderedMap<T>> {
    static std::optional<OrderedMap<T>> read(const Json& j) {
        const JsonObject* object = j.if_object();
        if (!object)
            throwWrongType("an object", j);
        OrderedMap<T> out;
        out.reserve(static_cast<qsizetype>(object->size()));
        for (const auto& entry : *object) {
            const boost::json::string_view key = entry.key();
            out.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                       readElement<T>(entry.value(), "a map value"));
        }
        return out;
    }
    static Json write(const OrderedMap<T>& v) {
        JsonObject out;
        out.reserve(static_cast<size_t>(v.size()));
        for (const auto& [key, value] : v)
            out[key.toStdString()] = JsonCodec<T>::write(value);
        return out;
    }
};

// ---- records ----

template <JsonRecord R>
R readRecord(const Json& j);
template <JsonRecord R>
Json writeRecord(const R& record);

template <JsonRecord R>
struct JsonCodec<R> {
    static std::optional<R> read(const Json& j) { return readRecord<R>(j); }
    static Json write(const R& v) { return writeRecord(v); }
};

template <class M>
struct FieldValue {
    using type = M;
};
template <class V>
struct FieldValue<std::optional<V>> {
    using type = V;
};

template <class R, class M>
void readField(R& record, const JsonObject& object, const Field<R, M>& field) {
    using V = typename FieldValue<M>::type;
    const Json* found = object.if_contains(field.key);
    std::optional<V> value;
    if (found && !found->is_null()) {
        try {
            value = JsonCodec<V>::read(*found);
        } catch (const JsonMappingError& e) {
            throw JsonMappingError(std::string(R::jsonName) + "." + field.key + ": " + e.what());
        }
    }
    switch (field.presence) {
        case Presence::Required:
            if (!value) {
                throw JsonMappingError(std::string(R::jsonName) + ": required key \"" + field.key +
                                       "\" is missing, null or not a known value");
            }
            [[fallthrough]];
        case Presence::Keep:
            if constexpr (std::is_same_v<M, V>) {
                if (value)
                    record.*(field.member) = std::move(*value);
            }
            break;
        case Presence::Optional:
            if constexpr (!std::is_same_v<M, V>)
                record.*(field.member) = std::move(value);
            break;
    }
}

template <class R, class M>
void writeField(const R& record, JsonObject& object, const Field<R, M>& field) {
    using V = typename FieldValue<M>::type;
    const M& member = record.*(field.member);
    if constexpr (std::is_same_v<M, V>) {
        object[field.key] = JsonCodec<V>::write(member);
    } else {
        object[field.key] = member ? JsonCodec<V>::write(*member) : Json(nullptr);
    }
}

template <JsonRecord R>
R readRecord(const Json& j) {
    const JsonObject* object = j.if_object();
    if (!object) {
        throw JsonMappingError(std::string(R::jsonName) + ": expected a JSON object, got " +
                               typeName(j));
    }
    R record{};
    std::apply([&](const auto&... field) { (readField(record, *object, field), ...); },
               R::jsonFields());
    return record;
}

template <JsonRecord R>
Json writeRecord(const R& record) {
    JsonObject out;
    out.reserve(std::tuple_size_v<decltype(R::jsonFields())>);
    std::apply([&](const auto&... field) { (writeField(record, out, field), ...); },
               R::jsonFields());
    return out;
}

// ---- the entry points: one read path and one write path ----

// Decodes an already parsed value; JSON null gives nothing.
template <class T>
std::optional<T> decode(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    return JsonCodec<T>::read(value);
}

// Parses and decodes JSON text (UTF-8); JSON null gives nothing.
template <class T>
std::optional<T> decode(std::string_view text) {
    std::optional<T> out;
    withParsed(
        text,
        [](void* c, const Json& root) { *static_cast<std::optional<T>*>(c) = decode<T>(root); },
        &out);
    return out;
}
template <class T>
std::optional<T> decode(const QByteArray& text) {
    return decode<T>(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}
template <class T>
std::optional<T> decode(const QString& text) {
    return decode<T>(text.toUtf8());
}

template <class T>
Json toJson(const T& value) {
    return JsonCodec<T>::write(value);
}

template <class T>
QByteArray encode(const T& value) {
    return dumpIndented(toJson(value));
}

}  // namespace JsonMapping
