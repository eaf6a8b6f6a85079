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
#pragma once

#include "app/bean/ordered_map.h"
#include "app/enum/type_enum.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

using Json = nlohmann::ordered_json;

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

// A value inside a document read by the fast reader (simdjson). Decoding from text goes
// through these views, which avoids building a DOM of small allocations; a view is valid only
// during the decode call that produced it.
class JsonView {
public:
    enum class Kind { Null, Bool, Integer, Unsigned, Real, Text, Array, Object };

    Kind kind() const;
    std::string_view text() const;                             // Text only
    bool boolean() const;                                      // Bool only
    qint64 integer() const;                                    // Integer only
    quint64 uinteger() const;                                  // Unsigned only
    double real() const;                                       // any number
    std::optional<JsonView> find(std::string_view key) const;  // Object only
    size_t size() const;                                       // Array or Object
    void elements(void (*fn)(void*, const JsonView&), void* context) const;
    void members(void (*fn)(void*, std::string_view, const JsonView&), void* context) const;
    Json toJson() const;
    const char* typeName() const;

private:
    friend struct JsonViewAccess;
    const void* _document = nullptr;
    size_t _index = 0;
};

// ---- one set of reading helpers for both kinds of value ----

inline bool isNull(const Json& j) {
    return j.is_null();
}
inline bool isNull(const JsonView& v) {
    return v.kind() == JsonView::Kind::Null;
}
inline bool isObject(const Json& j) {
    return j.is_object();
}
inline bool isObject(const JsonView& v) {
    return v.kind() == JsonView::Kind::Object;
}
inline bool isArray(const Json& j) {
    return j.is_array();
}
inline bool isArray(const JsonView& v) {
    return v.kind() == JsonView::Kind::Array;
}
inline bool isString(const Json& j) {
    return j.is_string();
}
inline bool isString(const JsonView& v) {
    return v.kind() == JsonView::Kind::Text;
}
inline const char* typeName(const Json& j) {
    return j.type_name();
}
inline const char* typeName(const JsonView& v) {
    return v.typeName();
}
inline Json materialize(const Json& j) {
    return j;
}
inline Json materialize(const JsonView& v) {
    return v.toJson();
}
inline size_t sizeOf(const Json& j) {
    return j.size();
}
inline size_t sizeOf(const JsonView& v) {
    return v.size();
}

// The member `key` of an object: a pointer-like result, empty when the key is missing.
inline const Json* findKey(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
inline std::optional<JsonView> findKey(const JsonView& v, const char* key) {
    return v.find(key);
}

template <class F>
void eachElement(const Json& j, F&& f) {
    for (const Json& element : j)
        f(element);
}
template <class F>
void eachElement(const JsonView& v, F&& f) {
    v.elements(
        [](void* c, const JsonView& e) { (*static_cast<std::remove_reference_t<F>*>(c))(e); }, &f);
}
template <class F>
void eachMember(const Json& j, F&& f) {
    for (const auto& [key, value] : j.items())
        f(std::string_view(key), value);
}
template <class F>
void eachMember(const JsonView& v, F&& f) {
    v.members([](void* c, std::string_view key,
                 const JsonView& e) { (*static_cast<std::remove_reference_t<F>*>(c))(key, e); },
              &f);
}

[[noreturn]] void throwWrongTypeName(const char* expected, const char* actual);
template <class V>
[[noreturn]] void throwWrongType(const char* expected, const V& value) {
    throwWrongTypeName(expected, typeName(value));
}

QString readText(const Json& value);
QString readText(const JsonView& value);
qint64 readInteger(const Json& value);
qint64 readInteger(const JsonView& value);
bool readBool(const Json& value);
bool readBool(const JsonView& value);
double readReal(const Json& value);
double readReal(const JsonView& value);
Json writeText(const QString& text);

// "2024-05-01 08:30:00.000", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.123456+08:00", ...
// Times without a zone are local. Returns nothing for text in any other form.
std::optional<QDateTime> parseDateTime(const QString& text);
// The local form "yyyy-MM-dd HH:mm:ss.zzz".
QString formatLocalDateTime(const QDateTime& time);
QDateTime readDateTime(const QString& text);  // throws JsonMappingError

// Parses JSON text into a value; throws JsonMappingError with the parser's reason.
Json parse(std::string_view text);

// Parses JSON text with the fast reader and hands the root to `use`; throws JsonMappingError.
void withParsed(std::string_view text, void (*use)(void*, const JsonView&), void* context);

// ---- codecs of the basic types: read returns nothing only for "absent" values ----

template <>
struct JsonCodec<QString> {
    template <class V>
    static std::optional<QString> read(const V& j) {
        return readText(j);
    }
    static Json write(const QString& v) { return writeText(v); }
};

template <>
struct JsonCodec<qint64> {
    template <class V>
    static std::optional<qint64> read(const V& j) {
        return readInteger(j);
    }
    static Json write(qint64 v) { return v; }
};

template <>
struct JsonCodec<bool> {
    template <class V>
    static std::optional<bool> read(const V& j) {
        return readBool(j);
    }
    static Json write(bool v) { return v; }
};

template <>
struct JsonCodec<double> {
    template <class V>
    static std::optional<double> read(const V& j) {
        return readReal(j);
    }
    static Json write(double v) { return v; }
};

template <>
struct JsonCodec<QDateTime> {
    template <class V>
    static std::optional<QDateTime> read(const V& j) {
        return readDateTime(readText(j));
    }
    static Json write(const QDateTime& v) { return writeText(formatLocalDateTime(v)); }
};

// Any JSON value, carried as it is.
template <>
struct JsonCodec<Json> {
    template <class V>
    static std::optional<Json> read(const V& j) {
        return materialize(j);
    }
    static Json write(const Json& v) { return v; }
};

template <WireEnum E>
struct JsonCodec<E> {
    template <class V>
    static std::optional<E> read(const V& j) {
        return fromWire<E>(readText(j));
    }
    static Json write(E v) { return writeText(toWire(v)); }
};

template <class T, class V>
T readElement(const V& j, const char* what) {
    if (isNull(j))
        throw JsonMappingError(std::string(what) + " holds null");
    std::optional<T> v = JsonCodec<T>::read(j);
    if (!v)
        throw JsonMappingError(std::string(what) + " holds an unknown value " +
                               materialize(j).dump());
    return std::move(*v);
}

template <class T>
struct JsonCodec<QList<T>> {
    template <class V>
    static std::optional<QList<T>> read(const V& j) {
        if (!isArray(j))
            throwWrongType("a list", j);
        QList<T> out;
        out.reserve(static_cast<qsizetype>(sizeOf(j)));
        eachElement(
            j, [&](const V& element) { out.append(readElement<T>(element, "a list element")); });
        return out;
    }
    static Json write(const QList<T>& v) {
        Json out = Json::array();
        for (const T& element : v)
            out.push_back(JsonCodec<T>::write(element));
        return out;
    }
};

template <class T>
struct JsonCodec<OrderedMap<T>> {
    template <class V>
    static std::optional<OrderedMap<T>> read(const V& j) {
        if (!isObject(j))
            throwWrongType("an object", j);
        OrderedMap<T> out;
        out.reserve(static_cast<qsizetype>(sizeOf(j)));
        eachMember(j, [&](std::string_view key, const V& value) {
            out.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                       readElement<T>(value, "a map value"));
        });
        return out;
    }
    static Json write(const OrderedMap<T>& v) {
        Json out = Json::object();
        for (const auto& [key, value] : v)
            out[key.toStdString()] = JsonCodec<T>::write(value);
        return out;
    }
};

// ---- records ----

template <JsonRecord R, class V>
R readRecord(const V& j);
template <JsonRecord R>
Json writeRecord(const R& record);

template <JsonRecord R>
struct JsonCodec<R> {
    template <class V>
    static std::optional<R> read(const V& j) {
        return readRecord<R>(j);
    }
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

template <class R, class M, class J>
void readField(R& record, const J& object, const Field<R, M>& field) {
    using V = typename FieldValue<M>::type;
    const auto found = findKey(object, field.key);
    std::optional<V> value;
    if (found && !isNull(*found)) {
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
void writeField(const R& record, Json& object, const Field<R, M>& field) {
    using V = typename FieldValue<M>::type;
    const M& member = record.*(field.member);
    if constexpr (std::is_same_v<M, V>) {
        object[field.key] = JsonCodec<V>::write(member);
    } else {
        object[field.key] = member ? JsonCodec<V>::write(*member) : Json(nullptr);
    }
}

template <JsonRecord R, class V>
R readRecord(const V& j) {
    if (!isObject(j)) {
        throw JsonMappingError(std::string(R::jsonName) + ": expected a JSON object, got " +
                               typeName(j));
    }
    R record{};
    std::apply([&](const auto&... field) { (readField(record, j, field), ...); }, R::jsonFields());
    return record;
}

template <JsonRecord R>
Json writeRecord(const R& record) {
    Json out = Json::object();
    std::apply([&](const auto&... field) { (writeField(record, out, field), ...); },
               R::jsonFields());
    return out;
}

// ---- the entry points ----

// Decodes an already parsed value; JSON null gives nothing.
template <class T>
std::optional<T> decode(const Json& value) {
    if (isNull(value))
        return std::nullopt;
    return JsonCodec<T>::read(value);
}

// Parses and decodes JSON text (UTF-8); JSON null gives nothing.
template <class T>
std::optional<T> decode(std::string_view text) {
    std::optional<T> out;
    withParsed(
        text,
        [](void* c, const JsonView& root) {
            if (!isNull(root))
                *static_cast<std::optional<T>*>(c) = JsonCodec<T>::read(root);
        },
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

// JSON text indented by one space per level, UTF-8.
QByteArray dumpIndented(const Json& value);
// JSON text on one line, UTF-8.
QByteArray dumpCompact(const Json& value);

template <class T>
QByteArray encode(const T& value) {
    return dumpIndented(toJson(value));
}

}  // namespace JsonMapping
