#include "app/bean/json_mapping.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>

#include <simdjson.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace JsonMapping {

void throwWrongTypeName(const char* expected, const char* actual) {
    throw JsonMappingError(std::string("expected ") + expected + ", got " + actual);
}

QString readText(const Json& value) {
    if (!value.is_string())
        throwWrongType("text", value);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

Json writeText(const QString& text) {
    return text.toStdString();
}

namespace {

qint64 integerFromText(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    qint64 out = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw JsonMappingError("expected an integer, got the text \"" + text + "\"");
    }
    return out;
}

}  // namespace

namespace {

qint64 integerFromReal(double d, const std::string& shown) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        throw JsonMappingError("expected an integer, got " + shown);
    }
    return static_cast<qint64>(d);
}

qint64 integerFromUnsigned(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        throw JsonMappingError("integer " + std::to_string(u) + " does not fit in 64 bits");
    }
    return static_cast<qint64>(u);
}

}  // namespace

qint64 readInteger(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned())
        return integerFromUnsigned(value.get<std::uint64_t>());
    if (value.is_number_float())
        return integerFromReal(value.get<double>(), value.dump());
    if (value.is_string())
        return integerFromText(value.get_ref<const std::string&>());
    throwWrongType("an integer", value);
}

bool readBool(const Json& value) {
    if (!value.is_boolean())
        throwWrongType("a boolean", value);
    return value.get<bool>();
}

double readReal(const Json& value) {
    if (!value.is_number())
        throwWrongType("a number", value);
    return value.get<double>();
}

std::optional<QDateTime> parseDateTime(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
        R"(\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString fraction = m.captured(7).leftJustified(3, u'0').left(3);
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     fraction.toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time);
    int offsetSeconds = 0;
    if (zone != u"Z" && zone != u"z") {
        const QString digits = QString(zone).remove(u':');
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

QString formatLocalDateTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QDateTime readDateTime(const QString& text) {
    std::optional<QDateTime> time = parseDateTime(text);
    if (!time)
        throw JsonMappingError("\"" + text.toStdString() + "\" is not a date-time");
    return *time;
}

Json parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw JsonMappingError(std::string("invalid JSON: ") + e.what());
    }
}

QByteArray dumpIndented(const Json& value) {
    return QByteArray::fromStdString(value.dump(1, ' ', false, Json::error_handler_t::replace));
}

QByteArray dumpCompact(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---- the fast reader ----

struct JsonViewAccess {
    static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);
    static_assert(sizeof(simdjson::dom::element) == sizeof(JsonView));

    static simdjson::dom::element element(const JsonView& v) {
        return std::bit_cast<simdjson::dom::element>(v);
    }
    static JsonView view(const simdjson::dom::element& e) { return std::bit_cast<JsonView>(e); }
};

namespace {

using Access = JsonViewAccess;

template <class T>
T get(const JsonView& v) {
    T out{};
    if (auto error = Access::element(v).get(out))
        throwWrongTypeName("another type", v.typeName());
    return out;
}

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

JsonView::Kind JsonView::kind() const {
    using T = simdjson::dom::element_type;
    switch (Access::element(*this).type()) {
        case T::ARRAY:
            return Kind::Array;
        case T::OBJECT:
            return Kind::Object;
        case T::INT64:
            return Kind::Integer;
        case T::UINT64:
            return Kind::Unsigned;
        case T::DOUBLE:
            return Kind::Real;
        case T::STRING:
            return Kind::Text;
        case T::BOOL:
            return Kind::Bool;
        case T::NULL_VALUE:
            return Kind::Null;
    }
    return Kind::Null;
}

std::string_view JsonView::text() const {
    return get<std::string_view>(*this);
}
bool JsonView::boolean() const {
    return get<bool>(*this);
}
qint64 JsonView::integer() const {
    return get<int64_t>(*this);
}
quint64 JsonView::uinteger() const {
    return get<uint64_t>(*this);
}
double JsonView::real() const {
    return get<double>(*this);
}

std::optional<JsonView> JsonView::find(std::string_view key) const {
    simdjson::dom::element found;
    if (Access::element(*this)[key].get(found))
        return std::nullopt;
    return Access::view(found);
}

size_t JsonView::size() const {
    const simdjson::dom::element e = Access::element(*this);
    if (e.is_array())
        return e.get_array().value_unsafe().size();
    if (e.is_object())
        return e.get_object().value_unsafe().size();
    return 0;
}

void JsonView::elements(void (*fn)(void*, const JsonView&), void* context) const {
    for (simdjson::dom::element e : get<simdjson::dom::array>(*this))
        fn(context, Access::view(e));
}

void JsonView::members(void (*fn)(void*, std::string_view, const JsonView&), void* context) const {
    for (simdjson::dom::key_value_pair m : get<simdjson::dom::object>(*this)) {
        fn(context, m.key, Access::view(m.value));
    }
}

Json JsonView::toJson() const {
    switch (kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return boolean();
        case Kind::Integer:
            return integer();
        case Kind::Unsigned:
            return uinteger();
        case Kind::Real:
            return real();
        case Kind::Text:
            return std::string(text());
        case Kind::Array: {
            Json out = Json::array();
            eachElement(*this, [&](const JsonView& e) { out.push_back(e.toJson()); });
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            eachMember(*this, [&](std::string_view k, const JsonView& e) {
                out[std::string(k)] = e.toJson();
            });
            return out;
        }
    }
    return nullptr;
}

const char* JsonView::typeName() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::Real:
            return "number";
        case Kind::Text:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "null";
}

QString readText(const JsonView& value) {
    if (value.kind() != JsonView::Kind::Text)
        throwWrongType("text", value);
    return toQString(value.text());
}

qint64 readInteger(const JsonView& value) {
    switch (value.kind()) {
        case JsonView::Kind::Integer:
            return value.integer();
        case JsonView::Kind::Unsigned:
            return integerFromUnsigned(value.uinteger());
        case JsonView::Kind::Real:
            return integerFromReal(value.real(), value.toJson().dump());
        case JsonView::Kind::Text:
            return integerFromText(std::string(value.text()));
        default:
            throwWrongType("an integer", value);
    }
}

bool readBool(const JsonView& value) {
    if (value.kind() != JsonView::Kind::Bool)
        throwWrongType("a boolean", value);
    return value.boolean();
}

double readReal(const JsonView& value) {
    const JsonView::Kind k = value.kind();
    if (k != JsonView::Kind::Integer && k != JsonView::Kind::Unsigned &&
        k != JsonView::Kind::Real) {
        throwWrongType("a number", value);
    }
    return value.real();
}

void withParsed(std::string_view text, void (*use)(void*, const JsonView&), void* context) {
    // One parser per thread keeps its buffers between messages of a stream.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.parse(text.data(), text.size()).get(root)) {
        throw JsonMappingError(std::string("invalid JSON: ") + simdjson::error_message(error));
    }
    use(context, Access::view(root));
}

}  // namespace JsonMapping
