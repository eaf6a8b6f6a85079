/*
 * Turns JSON text into Boost.JSON trees and back, and converts single values between those trees
 * and Qt types. The scalar readers either return a value or throw JsonMappingError, which the
 * record templates in the header catch to put the record and key in front. Text enters either
 * through `parse`, whose result owns its memory, or through `withParsed`, which builds the tree in
 * a block reused per thread and lends it to a callback. Both share one nesting limit, which also
 * bounds the recursive writer and variant conversion for parsed trees.
 */
#include "app/bean/json_mapping.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace JsonMapping {

namespace {

std::string_view view(boost::json::string_view text) {
    return {text.data(), text.size()};
}

QString toQString(boost::json::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// std::from_chars accepts a minus but no leading plus, so one plus is dropped first. "+12" gives
// 12.
qint64 integerFromText(std::string_view text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    qint64 out = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    // The `ptr != end` test refuses text that is read only in part, such as "12ms" or "1.0"; a
    // value beyond 64 bits is reported through `ec`.
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw JsonMappingError("expected an integer, got the text \"" + std::string(text) + "\"");
    }
    return out;
}

// Accepts a real only when it is whole and in range: 1e3 gives 1000, 1.5 throws. The range test
// must come before the cast, which is undefined for a value that does not fit. NaN is refused too,
// since it never equals itself.
qint64 integerFromReal(double d, const Json& shown) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        throw JsonMappingError("expected an integer, got " + dumpCompact(shown).toStdString());
    }
    return static_cast<qint64>(d);
}

// The parser uses the unsigned kind for integers above the signed maximum, so these throw instead
// of wrapping to a negative number; a value built in code may be unsigned and small.
qint64 integerFromUnsigned(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        throw JsonMappingError("integer " + std::to_string(u) + " does not fit in 64 bits");
    }
    return static_cast<qint64>(u);
}

// Deep enough for any document the client reads; bounds the recursion of the readers.
boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    options.max_depth = 128;
    return options;
}

[[noreturn]] void throwParseError(const boost::system::error_code& error) {
    throw JsonMappingError("invalid JSON: " + error.message());
}

// `depth` is the level of the line the value starts on; its children go one space deeper and the
// closing bracket returns to `depth`. For {"a":[1]} the element 1 is indented by two spaces, its ]
// by one and the final } by none.
void writeIndented(std::string& out, const Json& value, size_t depth) {
    if (const JsonObject* object = value.if_object(); object && !object->empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& entry : *object) {
            if (!first)
                out += ",\n";
            first = false;
            out.append(depth + 1, ' ');
            // Serializing the key as a string adds the quotes and escapes any special characters
            // in it.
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

// All three number kinds share one name, so an error message does not tell an integer from a real.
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

// The pointer refers into `value` and is valid only while that object lives and is not changed. A
// key holding null still gives a pointer, unlike a missing key.
const Json* member(const Json& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object ? object->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
}

// Numbers and booleans are not converted to text; they throw.
QString readText(const Json& value) {
    const boost::json::string* text = value.if_string();
    if (!text)
        throwWrongType("text", value);
    return toQString(*text);
}

Json writeText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Json(boost::json::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// 7890, 7890.0 and "7890" all give 7890; each kind has its own check that nothing is lost or
// overflows.
qint64 readInteger(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64:
            return integerFromUnsigned(value.get_uint64());
        case boost::json::kind::double_:
            return integerFromReal(value.get_double(), value);
        case boost::json::kind::string:
            return integerFromText(view(value.get_string()));
        default:
            throwWrongType("an integer", value);
    }
}

bool readBool(const Json& value) {
    if (!value.is_bool())
        throwWrongType("a boolean", value);
    return value.get_bool();
}

// Unlike `readInteger`, this takes no numbers written as text. Integers beyond 2^53 may be
// rounded.
double readReal(const Json& value) {
    if (!value.is_number())
        throwWrongType("a number", value);
    return value.to_number<double>();
}

std::optional<QDateTime> parseDateTime(const QString& text) {
    // Static, so the pattern is compiled once. It checks only the shape and the digit counts; the
    // ranges are tested further down.
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
        R"(\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Reduces the fraction to exactly three digits of milliseconds: "5" becomes "500", "123456" is
    // cut to "123", and a missing fraction becomes "000".
    const QString fraction = m.captured(7).leftJustified(3, u'0').left(3);
    // Groups that did not match are empty and convert to 0, so a date alone means midnight and
    // "08:30" has zero seconds.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     fraction.toInt());
    // Catches what the pattern lets through, such as 2024-02-30 or 25:00.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time);
    int offsetSeconds = 0;
    if (zone != u"Z" && zone != u"z") {
        // Without the colon, "+05:30" and "+0530" are both "+0530": hours at index 1, minutes at
        // index 3, giving 19800 seconds. "+08" has just three characters, so its minutes are 0.
        const QString digits = QString(zone).remove(u':');
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    // Converted to local time so that zoned and zoneless input give the same kind of QDateTime.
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

// The empty storage argument selects the default heap resource, so the result may outlive both the
// text and the call.
Json parse(std::string_view text) {
    boost::system::error_code error;
    Json value = boost::json::parse(boost::json::string_view(text.data(), text.size()), error, {},
                                    parseOptions());
    if (error)
        throwParseError(error);
    return value;
}

Json parse(const QByteArray& text) {
    return parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

namespace {

// The memory a decode builds its tree in. Each thread keeps the block of its last decode, so
// the messages of a stream reuse warm memory instead of allocating a tree each time; a decode
// started inside another one (never done today) simply gets a block of its own.
class ArenaBlock {
public:
    // Takes the thread's spare block and sets its recorded size to 0, so a nested decode finds no
    // spare and allocates its own. A spare that is too small is replaced, without zeroing the new
    // memory.
    explicit ArenaBlock(size_t wanted)
        : _block(std::move(spare())), _size(std::exchange(spareSize(), 0)) {
        if (_size < wanted) {
            _block = std::make_unique_for_overwrite<unsigned char[]>(wanted);
            _size = wanted;
        }
    }
    // Keeps the larger of this block and the current spare, which a nested decode may have put
    // back meanwhile. The kept block therefore stays as large as the biggest decode of the thread
    // needed.
    ~ArenaBlock() {
        if (_size > spareSize()) {
            spare() = std::move(_block);
            spareSize() = _size;
        }
    }
    ArenaBlock(const ArenaBlock&) = delete;
    ArenaBlock& operator=(const ArenaBlock&) = delete;

    unsigned char* data() const { return _block.get(); }
    size_t size() const { return _size; }

private:
    static std::unique_ptr<unsigned char[]>& spare() {
        thread_local std::unique_ptr<unsigned char[]> block;
        return block;
    }
    static size_t& spareSize() {
        thread_local size_t size = 0;
        return size;
    }

    std::unique_ptr<unsigned char[]> _block;
    size_t _size;
};

}  // namespace

// `root` and everything it points to vanish on return, so `use` must copy what it keeps. The
// locals depend on their order: `root` is destroyed first, then the arena, then the block beneath
// them.
void withParsed(std::string_view text, void (*use)(void*, const Json&), void* context) {
    // One parser per thread keeps its working buffers between the messages of a stream.
    thread_local boost::json::parser parser({}, parseOptions());
    // The tree takes about three times the text; a larger one spills over to the heap.
    ArenaBlock block(text.size() * 3 + 4096);
    boost::json::monotonic_resource arena(block.data(), block.size());
    parser.reset(&arena);
    boost::system::error_code error;
    parser.write(text.data(), text.size(), error);
    // `release` is called only after a successful parse, because it throws when no complete value
    // is there.
    const Json root = error ? Json() : parser.release();
    // Done before the throw and before `use`, so the parser is detached on every way out and free
    // for a decode started inside `use`.
    parser.reset();  // the parser must not point at the arena once it is gone
    if (error)
        throwParseError(error);
    use(context, root);
}

QByteArray dumpIndented(const Json& value) {
    std::string out;
    writeIndented(out, value, 0);
    return QByteArray::fromStdString(out);
}

QByteArray dumpCompact(const Json& value) {
    return QByteArray::fromStdString(boost::json::serialize(value));
}

// Recursive, one call per nesting level.
QVariant toVariant(const Json& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            // A valid variant holding nullptr, distinct from the invalid QVariant that stands for
            // no value at all.
            return QVariant::fromValue(nullptr);
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return QVariant::fromValue<qint64>(value.get_int64());
        // Unsigned values may exceed qint64, so they become double and can lose their last digits,
        // where `readInteger` would throw for one that does not fit.
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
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
            // QVariantMap sorts by key, so the member order of the JSON object is lost here.
            QVariantMap out;
            for (const auto& entry : value.get_object())
                out.insert(toQString(entry.key()), toVariant(entry.value()));
            return out;
        }
    }
    return {};
}

}  // namespace JsonMapping
