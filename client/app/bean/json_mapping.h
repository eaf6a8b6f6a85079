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
// Text is read in one pass of Boost.JSON's push parser straight into the records
// (json_stream.h); an already parsed value is read from its tree. Both readers take the field
// lists and the rules of this header (presence, scalars, enumerations), so they agree.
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

// JSON text indented by one space per level, UTF-8.
QByteArray dumpIndented(const Json& value);
// JSON text on one line, UTF-8.
QByteArray dumpCompact(const Json& value);

// The value as QML sees JSON: objects as QVariantMap, arrays as QVariantList, integers as
// qint64, other numbers as double, null as std::nullptr_t (as Qt's own JSON classes give it).
QVariant toVariant(const Json& value);

// ---- scalars: one set of rules for both readers ----

// One JSON scalar as a reader meets it (null never reaches the rules: it is "absent").
struct Scalar {
    enum class Kind { Text, Integer, Unsigned, Real, Boolean };
    Kind kind;
    std::string_view text;  // Text
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double real = 0;
    bool boolean = false;
};

// "string", "number" or "boolean", as typeName() names them.
const char* scalarTypeName(const Scalar& scalar);
// The scalar of a JSON value that is neither null, an object nor an array.
Scalar scalarOf(const Json& value);

qint64 integerFromText(std::string_view text);
qint64 integerFromUnsigned(std::uint64_t value);
qint64 integerFromReal(double value);

// How a scalar becomes a T: each kind a T accepts has its function, returning nothing only for
// an "absent" value (an enumeration text that names no constant); any other kind is refused with
// "expected <expected>, got <kind>".
template <class T>
struct ScalarRules;

// The text of UTF-8 bytes; taken from the TextPool of the decode running on this thread, when it
// has one (json_stream.h).
QString textOf(std::string_view utf8);

template <>
struct ScalarRules<QString> {
    static constexpr const char* expected = "text";
    static std::optional<QString> fromText(std::string_view text) { return textOf(text); }
};

template <>
struct ScalarRules<qint64> {
    static constexpr const char* expected = "an integer";
    static std::optional<qint64> fromInteger(std::int64_t value) { return value; }
    static std::optional<qint64> fromUnsigned(std::uint64_t value) {
        return integerFromUnsigned(value);
    }
    static std::optional<qint64> fromReal(double value) { return integerFromReal(value); }
    static std::optional<qint64> fromText(std::string_view text) { return integerFromText(text); }
};

template <>
struct ScalarRules<double> {
    static constexpr const char* expected = "a number";
    static std::optional<double> fromInteger(std::int64_t value) {
        return static_cast<double>(value);
    }
    static std::optional<double> fromUnsigned(std::uint64_t value) {
        return static_cast<double>(value);
    }
    static std::optional<double> fromReal(double value) { return value; }
};

template <>
struct ScalarRules<bool> {
    static constexpr const char* expected = "a boolean";
    static std::optional<bool> fromBoolean(bool value) { return value; }
};

template <>
struct ScalarRules<QDateTime> {
    static constexpr const char* expected = "text";
    static std::optional<QDateTime> fromText(std::string_view text) {
        return readDateTime(*ScalarRules<QString>::fromText(text));
    }
};

// The constant whose wire value equals the text exactly. Wire values are ASCII, so the UTF-8
// bytes are compared as they come, without building a QString.
template <WireEnum E>
std::optional<E> wireConstant(std::string_view text) {
    for (const auto& [constant, wire] : EnumInfo<E>::entries) {
        if (text == wire)
            return constant;
    }
    return std::nullopt;
}

template <WireEnum E>
struct ScalarRules<E> {
    static constexpr const char* expected = "text";
    static std::optional<E> fromText(std::string_view text) { return wireConstant<E>(text); }
};

template <class T>
concept JsonScalar = requires {
    ScalarRules<T>::expected;
};

// The scalar rules of T applied to `scalar`.
template <JsonScalar T>
std::optional<T> fromScalar(const Scalar& scalar) {
    using R = ScalarRules<T>;
    switch (scalar.kind) {
        case Scalar::Kind::Text:
            if constexpr (requires { R::fromText(scalar.text); })
                return R::fromText(scalar.text);
            break;
        case Scalar::Kind::Integer:
            if constexpr (requires { R::fromInteger(scalar.integer); })
                return R::fromInteger(scalar.integer);
            break;
        case Scalar::Kind::Unsigned:
            if constexpr (requires { R::fromUnsigned(scalar.unsignedInteger); })
                return R::fromUnsigned(scalar.unsignedInteger);
            break;
        case Scalar::Kind::Real:
            if constexpr (requires { R::fromReal(scalar.real); })
                return R::fromReal(scalar.real);
            break;
        case Scalar::Kind::Boolean:
            if constexpr (requires { R::fromBoolean(scalar.boolean); })
                return R::fromBoolean(scalar.boolean);
            break;
    }
    throwWrongTypeName(R::expected, scalarTypeName(scalar));
}

// The same rules for a parsed value (not null); objects and arrays are refused.
template <JsonScalar T>
std::optional<T> readScalar(const Json& value) {
    if (value.is_object() || value.is_array())
        throwWrongType(ScalarRules<T>::expected, value);
    return fromScalar<T>(scalarOf(value));
}

// The constant named by a JSON text (nothing when none is); throws for non-text.
template <WireEnum E>
std::optional<E> readWire(const Json& value) {
    return readScalar<E>(value);
}

// ---- codecs: read returns nothing only for "absent" values ----
//
// The codecs below are the structural ones: `shape` tells the text reader that it may read
// such a value event by event. A codec of the program's own (the proxy listing's converters, the
// profile kinds) has no shape, and the text reader hands it the value's parsed tree instead.

enum class JsonShape { Scalar, Record, List, Map };

template <JsonScalar T>
struct JsonCodec<T> {
    static constexpr JsonShape shape = JsonShape::Scalar;
    static std::optional<T> read(const Json& j) { return readScalar<T>(j); }
    static Json write(const T& v) {
        if constexpr (std::is_same_v<T, QString>)
            return writeText(v);
        else if constexpr (std::is_same_v<T, QDateTime>)
            return writeText(formatLocalDateTime(v));
        else if constexpr (WireEnum<T>)
            return writeText(toWire(v));
        else
            return Json(v);
    }
};

// Any JSON value, carried as it is. The copy owns its memory: the value read may live in the
// arena of a decode call.
template <>
struct JsonCodec<Json> {
    static std::optional<Json> read(const Json& j) { return Json(j, boost::json::storage_ptr()); }
    static Json write(const Json& v) { return v; }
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
    static constexpr JsonShape shape = JsonShape::List;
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
    static constexpr JsonShape shape = JsonShape::Map;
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
    static constexpr JsonShape shape = JsonShape::Record;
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

// Where the value of `field` goes: the member, or the optional member made present.
template <class R, class M>
typename FieldValue<M>::type& fieldStorage(R& record, const Field<R, M>& field) {
    M& member = record.*(field.member);
    if constexpr (std::is_same_v<M, typename FieldValue<M>::type>)
        return member;
    else
        return member.emplace();
}

[[noreturn]] void throwRequiredMissing(const char* record, const char* key);

// `field` is absent (missing, null or not a known value): a required field fails the record, an
// optional one is left empty, one that keeps its value keeps it.
template <class R, class M>
void fieldAbsent(R& record, const Field<R, M>& field) {
    switch (field.presence) {
        case Presence::Required:
            throwRequiredMissing(R::jsonName, field.key);
        case Presence::Optional:
            if constexpr (!std::is_same_v<M, typename FieldValue<M>::type>)
                (record.*(field.member)).reset();
            break;
        case Presence::Keep:
            break;
    }
}

// The error of a field's value, with the field named in front.
[[noreturn]] void throwInField(const char* record, const char* key, const JsonMappingError& e);

template <class R, class M>
void readField(R& record, const JsonObject& object, const Field<R, M>& field) {
    using V = typename FieldValue<M>::type;
    const Json* found = object.if_contains(field.key);
    std::optional<V> value;
    if (found && !found->is_null()) {
        try {
            value = JsonCodec<V>::read(*found);
        } catch (const JsonMappingError& e) {
            throwInField(R::jsonName, field.key, e);
        }
    }
    if (value)
        fieldStorage(record, field) = std::move(*value);
    else
        fieldAbsent(record, field);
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

// Reads JSON text (UTF-8) in one pass (json_stream.h); JSON null gives nothing.
template <class T>
std::optional<T> decode(std::string_view text);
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

#include "app/bean/json_stream.h"  // IWYU pragma: export
