#include "app/bean/json_mapping.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <limits>

namespace JsonMapping {

void throwWrongType(const char* expected, const Json& value) {
  throw JsonMappingError(std::string("expected ") + expected + ", got " + value.type_name());
}

QString readText(const Json& value) {
  if (!value.is_string()) throwWrongType("text", value);
  return QString::fromStdString(value.get_ref<const std::string&>());
}

Json writeText(const QString& text) { return text.toStdString(); }

namespace {

qint64 integerFromText(const std::string& text) {
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  qint64 out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (digits.empty() || ec != std::errc() || ptr != end) {
    throw JsonMappingError("expected an integer, got the text \"" + text + "\"");
  }
  return out;
}

}  // namespace

qint64 readInteger(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      throw JsonMappingError("integer " + value.dump() + " does not fit in 64 bits");
    }
    return static_cast<qint64>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      throw JsonMappingError("expected an integer, got " + value.dump());
    }
    return static_cast<qint64>(d);
  }
  if (value.is_string()) return integerFromText(value.get_ref<const std::string&>());
  throwWrongType("an integer", value);
}

bool readBool(const Json& value) {
  if (!value.is_boolean()) throwWrongType("a boolean", value);
  return value.get<bool>();
}

double readReal(const Json& value) {
  if (!value.is_number()) throwWrongType("a number", value);
  return value.get<double>();
}

std::optional<QDateTime> parseDateTime(const QString& text) {
  static const QRegularExpression form(QStringLiteral(
      R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
      R"(\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;

  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QString fraction = m.captured(7).leftJustified(3, u'0').left(3);
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                   fraction.toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;

  const QString zone = m.captured(8);
  if (zone.isEmpty()) return QDateTime(date, time);
  int offsetSeconds = 0;
  if (zone != u"Z" && zone != u"z") {
    const QString digits = QString(zone).remove(u':');
    const int hours = digits.mid(1, 2).toInt();
    const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
  }
  return QDateTime(date, time, QTimeZone(offsetSeconds)).toLocalTime();
}

QString formatLocalDateTime(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

std::optional<QDateTime> JsonCodec<QDateTime>::read(const Json& j) {
  const QString text = readText(j);
  std::optional<QDateTime> time = parseDateTime(text);
  if (!time) throw JsonMappingError("\"" + text.toStdString() + "\" is not a date-time");
  return time;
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

}  // namespace JsonMapping
