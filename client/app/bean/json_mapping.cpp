/*
 * Holds the non-template half of the mapping: parsing text into a tree, turning single values into
 * Qt types, and writing trees back as text. A tree value goes through scalarOf(), which tags it
 * with its kind; the rules in the header then pick a converter such as integerFromText() or
 * readDateTime(). Failures surface as JsonMappingError, and throwInField() puts the field's name
 * in front as the error travels outwards. Apart from a compiled date pattern, no state is kept
 * between calls.
 */
#include "app/bean/json_mapping.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace JsonMapping {

namespace {

// Borrows the bytes without copying, so the result must not outlive the JSON string behind it.
std::string_view view(boost::json::string_view text) {
    return {text.data(), text.size()};
}

QString toQString(boost::json::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Deep enough for any document the client reads; bounds the recursion of the readers.
boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    // Deeper nesting makes the parser report an error, which parse() turns into a
    // JsonMappingError.
    options.max_depth = 128;
    return options;
}

[[noreturn]] void throwParseError(const boost::system::error_code& error) {
    throw JsonMappingError("invalid JSON: " + error.message());
}

// Appends `value` to `out` recursively. `depth` is the indent of the line the value starts on; the
// caller has already written that indent and the key, so only later lines are indented here.
// {"a":[1]} gives "{", then "a" after one space, 1 after two spaces, "]" after one and "}" after
// none.
void writeIndented(std::string& out, const Json& value, size_t depth) {
    if (const JsonObject* object = value.if_object(); object && !object->empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& entry : *object) {
            // The separator goes before each entry but the first, which leaves no trailing comma.
            if (!first)
                out += ",\n";
            first = false;
            out.append(depth + 1, ' ');
            // Serializing the key adds its quotes and escapes, which appending the raw bytes would
            // not.
            out += boost::json::serialize(entry.key());
            out += ": ";
            writeIndented(out, entry.value(), depth + 1);
        }
        out += '\n';
        out.append(depth, ' ');
        out += '}';
    } else if (const JsonArray* array = value.if_array(); array && !array->empty()) {
        out += "[\n";
        bool first = true;
        for (const Json& element : *array) {
            if (!first)
                out += ",\n";
            first = false;
            out.append(depth + 1, ' ');
            writeIndented(out, element, depth + 1);
        }
        out += '\n';
        out.append(depth, ' ');
        out += ']';
    } else {
        // Scalars and empty containers: the library writes them, escapes included.
        out += boost::json::serialize(value);
    }
}

}  // namespace

void throwWrongTypeName(const char* expected, const char* actual) {
    throw JsonMappingError(std::string("expected ") + expected + ", got " + actual);
}

// The three numeric kinds share one name, so error messages do not reveal how a number was stored.
const char* typeName(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "null";
}

void throwWrongType(const char* expected, const Json& value) {
    throwWrongTypeName(expected, typeName(value));
}

// A key that is present with the value null yields a pointer to a null value, not nullptr, so
// callers must test for both. The pointer refers into `value` and is valid only while that object
// lives unchanged.
const Json* member(const Json& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object ? object->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
}

// Dereferencing is sound because the text rules return a value or throw; null throws as well, in
// scalarOf().
QString readText(const Json& value) {
    return *readScalar<QString>(value);
}

Json writeText(const QString& text) {
    // The named local keeps the bytes alive while the view over them is copied into the value.
    const QByteArray utf8 = text.toUtf8();
    return Json(boost::json::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

qint64 readInteger(const Json& value) {
    return *readScalar<qint64>(value);
}

bool readBool(const Json& value) {
    return *readScalar<bool>(value);
}

// Takes any numeric kind but, unlike readInteger(), refuses numbers written as text.
double readReal(const Json& value) {
    return *readScalar<double>(value);
}

const char* scalarTypeName(const Scalar& scalar) {
    switch (scalar.kind) {
        case Scalar::Kind::Text:
            return "string";
        case Scalar::Kind::Boolean:
            return "boolean";
        case Scalar::Kind::Integer:
        case Scalar::Kind::Unsigned:
        case Scalar::Kind::Real:
            break;
    }
    return "number";
}

// Only the member matching `kind` carries the value. The initialisers are positional, so the zeros
// merely fill the members before it, and reordering Scalar's members would break them. A text is
// borrowed from `value`, which must outlive the result.
Scalar scalarOf(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::string:
            return {Scalar::Kind::Text, view(value.get_string())};
        case boost::json::kind::int64:
            return {Scalar::Kind::Integer, {}, value.get_int64()};
        case boost::json::kind::uint64:
            // The parser picks this kind for integers above the signed range, such as
            // 9223372036854775808.
            return {Scalar::Kind::Unsigned, {}, 0, value.get_uint64()};
        case boost::json::kind::double_:
            return {Scalar::Kind::Real, {}, 0, 0, value.get_double()};
        case boost::json::kind::bool_:
            return {Scalar::Kind::Boolean, {}, 0, 0, 0, value.get_bool()};
        case boost::json::kind::null:
        case boost::json::kind::array:
        case boost::json::kind::object:
            break;
    }
    throwWrongType("a scalar", value);
}

qint64 integerFromText(std::string_view text) {
    std::string_view digits(text);
    // std::from_chars rejects a leading plus, so one is dropped first: "+5" gives 5.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    qint64 out = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    // The end check refuses partly numeric text: "12ab" stops at "a" and throws, as do "5.0", "5 "
    // and an empty text. Overflow is reported through `ec`.
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw JsonMappingError("expected an integer, got the text \"" + std::string(text) + "\"");
    }
    return out;
}

// Checks before casting, since converting an out-of-range double to an integer is undefined
// behaviour. NaN fails the first comparison because it is unequal to itself, and infinities fail
// the range test.
qint64 integerFromReal(double value) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::trunc(value) != value || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0) {
        throw JsonMappingError("expected an integer, got " +
                               dumpCompact(Json(value)).toStdString());
    }
    return static_cast<qint64>(value);
}

// 9223372036854775807 passes; one more throws instead of wrapping to a negative number.
qint64 integerFromUnsigned(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        throw JsonMappingError("integer " + std::to_string(value) + " does not fit in 64 bits");
    }
    return static_cast<qint64>(value);
}

void throwRequiredMissing(const char* record, const char* key) {
    throw JsonMappingError(std::string(record) + ": required key \"" + key +
                           "\" is missing, null or not a known value");
}

// Nested records each add their part, so a path builds up, for example "Connection.metadata:
// Metadata: required key ...".
void throwInField(const char* record, const char* key, const JsonMappingError& e) {
    throw JsonMappingError(std::string(record) + "." + key + ": " + e.what());
}

// The pattern checks the shape, QDate and QTime check the ranges, and a zone, if given, is
// converted to local time. A date alone means midnight, because captures that did not take part
// are empty and toInt() turns them into 0.
std::optional<QDateTime> parseDateTime(const QString& text) {
    // Static, so the pattern is compiled once and reused by later calls.
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
        R"(\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Pads or cuts the fraction to milliseconds: "5" becomes 500, "123456" becomes 123 without
    // rounding, and no fraction becomes 0.
    const QString fraction = m.captured(7).leftJustified(3, u'0').left(3);
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     fraction.toInt());
    // Catches what the digits alone allow, such as 2024-02-30 or hour 25.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time);
    int offsetSeconds = 0;
    if (zone != u"Z" && zone != u"z") {
        // Without the colon, "+08:00" and "+0800" share fixed positions; "+08" has only three
        // characters, so its minutes are 0.
        const QString digits = QString(zone).remove(u':');
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // The sign applies to hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600
        // seconds.
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

// The output carries no zone, and parseDateTime() accordingly reads such text as local time.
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
    boost::system::error_code error;
    // The overload with an error code reports bad syntax without throwing the library's own
    // exception type. The empty third argument selects default storage, so the result does not
    // depend on a caller's arena.
    Json value = boost::json::parse(boost::json::string_view(text.data(), text.size()), error, {},
                                    parseOptions());
    if (error)
        throwParseError(error);
    return value;
}

Json parse(const QByteArray& text) {
    return parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

// Adds no newline after the last bracket.
QByteArray dumpIndented(const Json& value) {
    std::string out;
    writeIndented(out, value, 0);
    return QByteArray::fromStdString(out);
}

QByteArray dumpCompact(const Json& value) {
    return QByteArray::fromStdString(boost::json::serialize(value));
}

// Recurses through containers and copies everything, so the result is independent of `value`.
// QVariantMap sorts by key, so the object's insertion order is lost here.
QVariant toVariant(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            // A variant holding nullptr is still valid, which keeps JSON null distinct from the
            // empty QVariant at the end.
            return QVariant::fromValue(nullptr);
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return QVariant::fromValue<qint64>(value.get_int64());
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            // Unsigned values can exceed qint64, so they become doubles, which are exact only up
            // to 2^53 for consecutive integers.
            return value.to_number<double>();
        case boost::json::kind::string:
            return toQString(value.get_string());
        case boost::json::kind::array: {
            QVariantList out;
            for (const Json& element : value.get_array())
                out.append(toVariant(element));
            return out;
        }
        case boost::json::kind::object: {
            QVariantMap out;
            for (const auto& entry : value.get_object())
                out.insert(toQString(entry.key()), toVariant(entry.value()));
            return out;
        }
    }
    return {};
}

}  // namespace JsonMapping
