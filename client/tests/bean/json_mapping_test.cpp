// The shared mapping rules, checked through small real records.
#include "app/bean/config_bean.h"
#include "app/bean/group_bean.h"
#include "app/bean/history_bean.h"
#include "app/bean/log_bean.h"
#include "app/bean/net_speed.h"

#include "test_support.h"

#include <QTimeZone>

namespace {

using JsonMapping::decode;
using JsonMapping::encode;

// One value for History.delay and what must come out of it.
struct IntegerCase {
    const char* json;             // the "delay" value as JSON text
    std::optional<qint64> value;  // nothing: the decode must fail
};

// Each row of the table below runs as a test of its own, so a failing value does not hide the
// others.
class IntegerFromJson : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerFromJson, AcceptsNumbersAndDecimalTextsOnly) {
    const IntegerCase& c = GetParam();
    // The time is valid in each case, so a failure can only come from the delay. For the value
    // "42" in quotes the text is {"time": "t", "delay": "42"}.
    const std::string text = std::string(R"({"time": "t", "delay": )") + c.json + "}";
    if (c.value) {
        std::optional<History> h = decode<History>(std::string_view(text));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->delay, *c.value);
    } else {
        EXPECT_THROW(decode<History>(std::string_view(text)), JsonMappingError) << c.json;
    }
}

// The range is that of a signed 64-bit integer, for numbers and texts alike. INT64_MAX passes, and
// one more, 9223372036854775808, fails instead of wrapping to a negative value. A real number
// passes if it is whole: 3.0 gives 3, 1.5 fails. Texts may carry a sign but no blanks and no
// decimal point. Null fails because the delay is required.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerFromJson,
    testing::Values(IntegerCase{"5", 5}, IntegerCase{"-7", -7}, IntegerCase{"\"42\"", 42},
                    IntegerCase{"\"-42\"", -42}, IntegerCase{"\"+3\"", 3},
                    IntegerCase{"9223372036854775807", INT64_MAX},
                    IntegerCase{"\"9223372036854775807\"", INT64_MAX},
                    IntegerCase{"\"-9223372036854775808\"", INT64_MIN},
                    IntegerCase{"\"9223372036854775808\"", std::nullopt},
                    IntegerCase{"18446744073709551615", std::nullopt}, IntegerCase{"3.0", 3},
                    IntegerCase{"1.5", std::nullopt}, IntegerCase{"1e300", std::nullopt},
                    IntegerCase{"\"12.5\"", std::nullopt}, IntegerCase{"\"abc\"", std::nullopt},
                    IntegerCase{"\"\"", std::nullopt}, IntegerCase{"\" 5\"", std::nullopt},
                    IntegerCase{"true", std::nullopt}, IntegerCase{"[1]", std::nullopt},
                    IntegerCase{"null", std::nullopt}));

// Without an expected value the text must be rejected.
struct DateTimeCase {
    const char* text;
    std::optional<QDateTime> expected;
};

// Wall-clock time in the zone of the machine running the test. Texts without an offset mean the
// same, so the table holds in any zone.
QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}
// Used where the text names its offset, so the expected instant does not depend on the machine.
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

TEST(DateTime, ReadsLocalAndIsoForms) {
    // The offset is subtracted to get UTC: 08:30 at +08:00 is 00:30, and 08:30 at -01:30 is 10:00.
    // Fractions may have any of the lengths shown: ".5" is 500 ms and ".123456" is 123 ms. A date
    // alone means local midnight. Dates that do not exist, such as 30 February, are rejected and
    // do not roll over into March.
    const DateTimeCase cases[] = {
        {"2024-05-01 08:30:00.000", local(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01 08:30:00.123456", local(2024, 5, 1, 8, 30, 0, 123)},
        {"2024-05-01 08:30:00", local(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T08:30:00", local(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T08:30:00.5", local(2024, 5, 1, 8, 30, 0, 500)},
        {"2024-05-01T08:30:00Z", utc(2024, 5, 1, 8, 30, 0)},
        {"2024-05-01T08:30:00.250Z", utc(2024, 5, 1, 8, 30, 0, 250)},
        {"2024-05-01T08:30:00+08:00", utc(2024, 5, 1, 0, 30, 0)},
        {"2024-05-01T08:30:00-0130", utc(2024, 5, 1, 10, 0, 0)},
        {"2024-05-01", local(2024, 5, 1, 0, 0, 0)},
        {"2024-13-01 00:00:00", std::nullopt},
        {"2024-02-30 00:00:00", std::nullopt},
        {"2024-05-01 25:00:00", std::nullopt},
        {"2024-05-01T08:30:00+25:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const DateTimeCase& c : cases) {
        std::optional<QDateTime> parsed = JsonMapping::parseDateTime(QString::fromUtf8(c.text));
        // Presence is asserted first, because the comparison below dereferences both values.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (c.expected) {
            // Compares instants, since the parsed value may carry another time zone setting than
            // the expected one.
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.expected->toMSecsSinceEpoch()) << c.text;
        }
    }
}

TEST(DateTime, WritesLocalFormWithMilliseconds) {
    EXPECT_EQ(JsonMapping::formatLocalDateTime(local(2024, 5, 1, 8, 30, 0, 5)),
              QStringLiteral("2024-05-01 08:30:00.005"));
    // A UTC value is converted to local time before it is written. The text has no offset, so
    // without the conversion it would be read back as a different instant. The expected text is
    // computed through Qt because it depends on the machine's zone.
    const QDateTime fromUtc = utc(2024, 5, 1, 8, 30, 0);
    EXPECT_EQ(JsonMapping::formatLocalDateTime(fromUtc),
              fromUtc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
}

TEST(DateTime, LogTimeRoundTripsThroughItsWrittenForm) {
    LogData line;
    line.time = local(2025, 1, 31, 8, 5, 9, 123);
    line.type = LogLevel::warning;
    line.payload = QStringLiteral("dial failed");
    const QByteArray text = encode(line);
    // The whole text is compared, which also pins the order of the keys and the one-space indent.
    EXPECT_EQ(text,
              QByteArray("{\n \"time\": \"2025-01-31 08:05:09.123\",\n \"type\": \"warning\",\n"
                         " \"payload\": \"dial failed\"\n}"));
    std::optional<LogData> back = decode<LogData>(text);
    // Checks the record and its time, as either may be absent, before the next line dereferences
    // them.
    ASSERT_TRUE(back && back->time);
    EXPECT_EQ(*back->time, *line.time);
}

TEST(Writing, IndentsByOneSpacePerLevelAndWritesNullForUnset) {
    // Only TUN is set. JSON output names the unset fields as null, whereas saving to config.yaml
    // leaves them out. It also includes TUN, which the file never gets from the record.
    Config config;
    config.tun = Tun{true};
    EXPECT_EQ(encode(config), QByteArray("{\n"
                                         " \"mixed-port\": null,\n"
                                         " \"redir-port\": null,\n"
                                         " \"tproxy-port\": null,\n"
                                         " \"allow-lan\": null,\n"
                                         " \"mode\": null,\n"
                                         " \"log-level\": null,\n"
                                         " \"ipv6\": null,\n"
                                         " \"tun\": {\n"
                                         "  \"enable\": true\n"
                                         " }\n"
                                         "}"));
}

TEST(Writing, KeepsNonAsciiTextAsUtf8) {
    LogData line;
    line.type = LogLevel::info;
    line.payload = QStringLiteral("连接成功 \"quoted\"");
    const QByteArray text = encode(line);
    EXPECT_TRUE(text.contains("连接成功 \\\"quoted\\\"")) << text.toStdString();
    EXPECT_EQ(decode<LogData>(text)->payload, line.payload);
}

TEST(Writing, IndentsArraysAndWritesEmptyContainersInline) {
    // The escapes are in a raw string, so the JSON parser resolves them and not the C++ compiler.
    // On writing, the control character is escaped again, "é" becomes plain UTF-8 and the slash
    // stays as it is.
    const Json value = JsonMapping::parse(
        std::string_view(R"({"a": [], "b": {}, "c": [1, {"d": "\u0001/\u00e9"}], "e": null})"));
    EXPECT_EQ(JsonMapping::dumpIndented(value), QByteArray("{\n"
                                                           " \"a\": [],\n"
                                                           " \"b\": {},\n"
                                                           " \"c\": [\n"
                                                           "  1,\n"
                                                           "  {\n"
                                                           "   \"d\": \"\\u0001/é\"\n"
                                                           "  }\n"
                                                           " ],\n"
                                                           " \"e\": null\n"
                                                           "}"));
    // The compact form drops the white space but escapes by the same rules.
    EXPECT_EQ(JsonMapping::dumpCompact(value),
              QByteArray(R"({"a":[],"b":{},"c":[1,{"d":"\u0001/é"}],"e":null})"));
}

TEST(Writing, QmlSeesObjectsAsMapsAndIntegersAsIntegers) {
    const QVariant value = JsonMapping::toVariant(JsonMapping::parse(std::string_view(
        R"({"n": 3, "big": 9223372036854775807, "r": 1.5, "t": "文", "b": true, "z": null,)"
        R"( "list": [1, "x"], "map": {"k": "v"}})")));
    const QVariantMap map = value.toMap();
    // The null entry counts as one of the eight: a null keeps its key instead of vanishing from
    // the map.
    ASSERT_EQ(map.size(), 8);
    EXPECT_EQ(map.value(QStringLiteral("n")), QVariant::fromValue<qint64>(3));
    // INT64_MAX shows that integers do not pass through a double, which could not hold this value
    // exactly.
    EXPECT_EQ(map.value(QStringLiteral("big")), QVariant::fromValue<qint64>(INT64_MAX));
    EXPECT_EQ(map.value(QStringLiteral("r")), QVariant(1.5));
    EXPECT_EQ(map.value(QStringLiteral("t")), QVariant(QStringLiteral("文")));
    EXPECT_EQ(map.value(QStringLiteral("b")), QVariant(true));
    // A JSON null becomes a variant holding a null pointer, which differs from the invalid
    // QVariant that a lookup of an unknown key returns.
    EXPECT_EQ(map.value(QStringLiteral("z")).typeId(), QMetaType::Nullptr);
    EXPECT_EQ(map.value(QStringLiteral("list")),
              QVariant(QVariantList{QVariant::fromValue<qint64>(1), QStringLiteral("x")}));
    EXPECT_EQ(map.value(QStringLiteral("map")).toMap().value(QStringLiteral("k")),
              QVariant(QStringLiteral("v")));
}

TEST(Reading, DecodesOneAfterAnotherAndAfterAFailure) {
    // Decoding from text reuses one parser and one arena per thread: a failed decode, a larger
    // and a smaller text after it must all read correctly.
    EXPECT_THROW(decode<History>(std::string_view(R"({"time": "t", "delay": [)")),
                 JsonMappingError);
    // Large enough to need far more room than the texts around it. The next decode then has to
    // cope with whatever the parser and arena keep from it.
    std::string big = R"({"time": ")" + std::string(100000, 'x') + R"(", "delay": 7})";
    std::optional<History> large = decode<History>(std::string_view(big));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->time.size(), 100000);
    // Anything left over from the large text would show in the short time or in the delay, which
    // changes from 7 to 8.
    std::optional<History> small =
        decode<History>(std::string_view(R"({"time": "t", "delay": 8})"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->time, QStringLiteral("t"));
    EXPECT_EQ(small->delay, 8);
}

TEST(Reading, NullGivesNothingAndBrokenTextFails) {
    // A null document is a valid answer meaning "nothing": decode returns an empty optional and
    // does not throw. Blanks around it make no difference.
    EXPECT_FALSE(decode<NetSpeed>(std::string_view("null")));
    EXPECT_FALSE(decode<Config>(std::string_view(" null ")));
    EXPECT_THROW(decode<NetSpeed>(std::string_view("{\"up\": ")), JsonMappingError);
    // Empty text is broken JSON, not a null, and fails. The two lines after it are valid JSON
    // whose root is not an object, and they fail as well.
    EXPECT_THROW(decode<NetSpeed>(std::string_view("")), JsonMappingError);
    EXPECT_THROW(decode<NetSpeed>(std::string_view("[1, 2]")), JsonMappingError);
    EXPECT_THROW(decode<NetSpeed>(std::string_view("\"up\"")), JsonMappingError);
}

TEST(Reading, NetSpeedKeepsZeroForMissingKeys) {
    // A missing key and a null both leave the 0 that the record starts with, a decimal text is
    // converted, and the unknown "total" is ignored.
    const std::pair<const char*, NetSpeed> cases[] = {
        {"{}", NetSpeed{0, 0}},
        {R"({"up": 10})", NetSpeed{10, 0}},
        {R"({"down": 20, "up": null})", NetSpeed{0, 20}},
        {R"({"up": "30", "down": 40, "total": 99})", NetSpeed{30, 40}},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(decode<NetSpeed>(std::string_view(json)), expected) << json;
    }
    // A value that is present but unreadable is an error and must not pass as a speed of zero.
    EXPECT_THROW(decode<NetSpeed>(std::string_view(R"({"up": "fast"})")), JsonMappingError);
}

TEST(Reading, RequiredFieldErrorNamesRecordAndKey) {
    try {
        decode<History>(std::string_view(R"({"time": "2024"})"));
        FAIL() << "decoded without \"delay\"";
    } catch (const JsonMappingError& e) {
        // The message is searched for the record and the quoted key only, so the rest of its
        // wording may change.
        EXPECT_NE(std::string(e.what()).find("History"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"delay\""), std::string::npos) << e.what();
    }
    // For a required field, null is as bad as a missing key.
    EXPECT_THROW(decode<History>(std::string_view(R"({"time": "2024", "delay": null})")),
                 JsonMappingError);
}

TEST(Reading, WrongTypeErrorNamesTheField) {
    try {
        decode<History>(std::string_view(R"({"time": 12, "delay": 1})"));
        FAIL() << "decoded a number as text";
    } catch (const JsonMappingError& e) {
        // Record and field are joined by a dot, "History.time", so the message points to the exact
        // value that has the wrong type.
        EXPECT_NE(std::string(e.what()).find("History.time"), std::string::npos) << e.what();
    }
}

TEST(Reading, EnumerationsMatchWireValuesExactly) {
    struct Case {
        const char* json;
        std::optional<Mode> mode;
    };
    // The mode is optional in Config. A text that matches no wire value exactly, by case or by
    // blanks, therefore leaves it unset and the decode still succeeds.
    const Case cases[] = {
        {R"({"mode": "Rule"})", Mode::Rule},     {R"({"mode": "Global"})", Mode::Global},
        {R"({"mode": "Direct"})", Mode::Direct}, {R"({"mode": "rule"})", std::nullopt},
        {R"({"mode": "RULE"})", std::nullopt},   {R"({"mode": " Rule"})", std::nullopt},
        {R"({"mode": null})", std::nullopt},     {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Config> config = decode<Config>(std::string_view(c.json));
        ASSERT_TRUE(config) << c.json;
        EXPECT_EQ(config->mode, c.mode) << c.json;
    }
    // Being lenient ends at the type: a number where text belongs is an error, not an unknown
    // mode.
    EXPECT_THROW(decode<Config>(std::string_view(R"({"mode": 1})")), JsonMappingError);
}

TEST(Reading, LogDataNeedsAKnownLevel) {
    for (const char* level : {"debug", "info", "warning", "error", "silent"}) {
        const std::string json = std::string(R"({"type": ")") + level + R"(", "payload": "p"})";
        std::optional<LogData> line = decode<LogData>(std::string_view(json));
        ASSERT_TRUE(line) << level;
        // Writing the level again must give the text it was read from, which checks both
        // directions of the mapping.
        EXPECT_EQ(toWire(line->type), QString::fromLatin1(level));
        EXPECT_FALSE(line->time);
    }
    // The level is required here, so an unknown text, which merely unsets the mode in Config,
    // fails the whole record. "INFO" is unknown because the case differs.
    for (const char* json :
         {R"({"type": "fatal", "payload": "p"})", R"({"type": "INFO", "payload": "p"})",
          R"({"payload": "p"})", R"({"type": "info"})"}) {
        EXPECT_THROW(decode<LogData>(std::string_view(json)), JsonMappingError) << json;
    }
}

TEST(Reading, ConfigReadsTheCoreReplyAndIgnoresUnknownKeys) {
    const std::optional<Config> config = decode<Config>(readSample(QStringLiteral("configs.json")));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->mixedPort, 7890);
    // 0 was sent and is kept as a value. It must not be confused with an unset port.
    EXPECT_EQ(config->redirPort, 0);
    EXPECT_EQ(config->allowLan, false);
    EXPECT_EQ(config->mode, Mode::Rule);
    EXPECT_EQ(config->logLevel, LogLevel::info);
    EXPECT_EQ(config->ipv6, false);
    ASSERT_TRUE(config->tun);
    EXPECT_EQ(config->tun->enable, true);
}

TEST(Reading, TextAndParsedValuesAgree) {
    for (const char* json : {"{}", R"({"up": 1, "down": "2"})", R"({"up": 1.0})", R"({"up": 1.5})",
                             R"({"up": -9223372036854775808})", R"({"up": 9223372036854775807})",
                             R"({"up": 9223372036854775808})", R"({"up": [1]})", R"({"up": {}})",
                             R"({"up": true})", R"({"up": null, "down": null})", "null", "[]", "5",
                             R"("up")", R"({"up": 1} {})", R"({"up": 1,})", ""}) {
        expectSameResult<NetSpeed>(json);
    }
    for (const char* json : {R"({"mode": "Global", "tun": {"enable": false}, "x": [1, {"y": 2}]})",
                             R"({"mode": "global"})", R"({"tun": null})", R"({"tun": 5})",
                             R"({"mixed-port": "7890", "allow-lan": "true"})",
                             R"({"log-level": "silent", "ipv6": true})"}) {
        expectSameResult<Config>(json);
    }
    for (const char* json :
         {R"({"time": "t", "delay": 1})", R"({"time": "t"})", R"({"time": 12, "delay": 1})",
          R"({"time": "\u00e9\ud83d\ude00", "delay": 0})", R"({"time": "t", "delay": null})",
          R"({"delay": 3, "time": "t", "time": "later"})", R"([])"}) {
        expectSameResult<History>(json);
    }
    for (const char* json :
         {R"({"name": "G", "type": "Selector", "all": ["a", "b"], "now": "a"})",
          R"({"name": "G", "type": "selector", "all": [], "now": ""})",
          R"({"name": "G", "type": "URLTest", "all": ["a", null], "now": "a"})",
          R"({"name": "G", "type": "Fallback", "all": "a", "now": "a",
              "history": [{"time": "t", "delay": 20}]})",
          R"({"name": "G", "type": "LoadBalance", "all": [], "now": "", "history": [{}]})"}) {
        expectSameResult<Group>(json);
    }
}

// Long texts with escapes reach the reader in parts; nested values under keys no field declares
// are passed over, however deep; nesting beyond the bound fails.
TEST(Reading, TextInPartsUnknownValuesAndDepth) {
    std::string escaped;
    for (int i = 0; i < 3000; ++i) {
        escaped += "\\u4e2d\\n\\\"";
    }
    const std::string longTexts = R"({")" + escaped +
                                  R"(": [{"x": [[1], {"y": null}]}], "time": ")" + escaped +
                                  R"(", "delay": 4})";
    expectSameResult<History>(longTexts);
    const std::optional<History> read = decode<History>(std::string_view(longTexts));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->time.size(), 3000 * 3);
    EXPECT_EQ(read->time.left(3), QStringLiteral("中\n\""));

    const std::string deep =
        R"({"time": "t", "delay": 1, "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
    expectSameResult<History>(deep);
    EXPECT_THROW(decode<History>(std::string_view(deep)), JsonMappingError);
}

TEST(Reading, APoolSharesTheTextsOfAStreamsMessages) {
    JsonMapping::TextPool pool;
    const std::string_view message = R"({"time": "shared", "delay": 1})";
    const std::optional<History> first = decode<History>(message, pool);
    const std::optional<History> second = decode<History>(message, pool);
    EXPECT_EQ(first, decode<History>(message));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->time.constData(), second->time.constData()) << "one copy of the text";

    // Texts that the last two messages did not use are let go.
    const std::string_view other = R"({"time": "other", "delay": 1})";
    decode<History>(other, pool);
    decode<History>(other, pool);
    EXPECT_EQ(pool.size(), 1);
    // A failed message leaves the pool usable.
    EXPECT_THROW(decode<History>(std::string_view(R"({"time": 5})"), pool), JsonMappingError);
    EXPECT_EQ(decode<History>(other, pool)->time, QStringLiteral("other"));
}

TEST(Enumerations, WireAndDisplayValues) {
    // These lists compare order as well as spelling, so reordering an enumeration's values fails
    // here.
    EXPECT_EQ(valueList<GroupType>(),
              QStringList({"Selector", "URLTest", "Fallback", "LoadBalance"}));
    EXPECT_EQ(valueList<VehicleType>(), QStringList({"HTTP", "File", "Compatible"}));
    EXPECT_EQ(valueList<UsedProxy>(), QStringList({"DIRECT", "REJECT", "GLOBAL"}));
    EXPECT_EQ(valueList<Mode>(), QStringList({"Rule", "Global", "Direct"}));
    EXPECT_EQ(valueList<ProfileType>(), QStringList({"URL", "FILE"}));
    EXPECT_EQ(valueList<LogLevel>(), QStringList({"debug", "info", "warning", "error", "silent"}));
    EXPECT_EQ(valueList<DataUnit>(), QStringList({"Byte", "KB", "MB", "GB", "TB", "PB"}));
    EXPECT_EQ(valueList<SortType>(), QStringList({"Default", "Name", "Delay"}));
    EXPECT_EQ(valueList<MenuType>(), QStringList({"Sort"}));
    // The display value can differ from the wire value: the core sends "warning" and the user sees
    // "WARNING". For the mode and the group type shown here, the two are the same.
    EXPECT_EQ(displayValue(LogLevel::warning), QStringLiteral("WARNING"));
    EXPECT_EQ(displayValue(Mode::Global), QStringLiteral("Global"));
    EXPECT_EQ(displayValue(GroupType::URLTest), QStringLiteral("URLTest"));
    // The labels stand in the same order as the sort types above: default, name, delay.
    EXPECT_EQ(showNameList(), QStringList({QStringLiteral("默认"), QStringLiteral("名称"),
                                           QStringLiteral("延迟")}));
    EXPECT_EQ(fromWire<UsedProxy>(u"GLOBAL"), UsedProxy::GLOBAL);
    // Reading from the wire is case-sensitive, and an unknown text gives nothing instead of a
    // default.
    EXPECT_FALSE(fromWire<UsedProxy>(u"global"));
}

}  // namespace
