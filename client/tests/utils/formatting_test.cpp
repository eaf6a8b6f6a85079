// Byte sizes and relative times as the screens show them.
#include "app/utils/clash_custom_messages.h"
#include "app/utils/utils.h"

#include <gtest/gtest.h>

namespace {

// Pins the exact text of byte sizes and relative times, mostly at the values where the unit or the
// wording changes. The size table calls dataformat directly. The time tests register the Chinese
// texts first, then format a moment at a chosen distance from a fixed reference time, so the
// results do not depend on the clock.
TEST(Dataformat, Table) {
    // A unit changes only above 1024, not at it: 1024 stays in Byte, while 1025 / 1024 = 1.0009
    // reads 1.0 KB. Negative sizes never pass that limit, so they stay in Byte however large they
    // are.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0.0 Byte"},
        {1, "1.0 Byte"},
        {1000, "1000.0 Byte"},
        {1024, "1024.0 Byte"},
        {1025, "1.0 KB"},
        {1536, "1.5 KB"},
        {1996, "1.9 KB"},  // 1.949.. rounds down
        {2000, "2.0 KB"},  // 1.953.. rounds up
        {1048576, "1024.0 KB"},
        {1048577, "1.0 MB"},
        {1073741825, "1.0 GB"},
        {1099511627777, "1.0 TB"},
        {1125899906842625, "1.0 PB"},
        {1152921504606846976, "1024.0 PB"},
        {INT64_MAX, "8192.0 PB"},  // beyond 1024 PB the unit stays PB
        {-5, "-5.0 Byte"},
        {-1048576, "-1048576.0 Byte"},
        {INT64_MIN, "-9223372036854775808.0 Byte"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(dataformat(bytes).toStdString(), text) << bytes;
    }
}

class RelativeTimeTest : public testing::Test {
protected:
    void SetUp() override {
        RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                        std::make_shared<ClashCustomMessages>());
    }
    const QDateTime now = QDateTime(QDate(2025, 6, 15), QTime(12, 0, 0));
    // A positive ms lies in the past and a negative one in the future.
    std::string ago(qint64 ms) const {
        return RelativeTime::format(now.addMSecs(-ms), QStringLiteral("zh_cn"), now).toStdString();
    }
};

constexpr qint64 kS = 1000;
constexpr qint64 kMin = 60 * kS;
constexpr qint64 kH = 60 * kMin;
constexpr qint64 kDay = 24 * kH;

TEST_F(RelativeTimeTest, Table) {
    // The unit is chosen before rounding, so a count can reach the next unit's limit: 44 min 31 s
    // is 44.52 minutes, still under 45, and reads 45 minutes, while 45 minutes exactly reads about
    // an hour. Months count as 30 days and years as 365: 364 / 30 = 12.1 gives 12 months, and 729
    // days is still under two years.
    const std::pair<qint64, const char*> cases[] = {
        {0, "几秒前"},
        {30 * kS, "几秒前"},
        {44999, "几秒前"},
        {45 * kS, "约一分钟前"},
        {60 * kS, "约一分钟前"},
        {89999, "约一分钟前"},
        {90 * kS, "2 分钟前"},  // 1.5 rounds half away from zero
        {5 * kMin, "5 分钟前"},
        {44 * kMin, "44 分钟前"},
        {44 * kMin + 31 * kS, "45 分钟前"},
        {45 * kMin, "约一小时前"},
        {89 * kMin, "约一小时前"},
        {90 * kMin, "2 小时前"},
        {100 * kMin, "2 小时前"},
        {3 * kH, "3 小时前"},
        {23 * kH + 29 * kMin, "23 小时前"},
        {23 * kH + 30 * kMin, "24 小时前"},
        {24 * kH, "约一天前"},
        {47 * kH, "约一天前"},
        {48 * kH, "2 天前"},
        {12 * kDay, "12 天前"},
        {29 * kDay + 13 * kH, "30 天前"},
        {30 * kDay, "约一月前"},
        {59 * kDay, "约一月前"},
        {60 * kDay, "2 月前"},
        {120 * kDay, "4 月前"},
        {364 * kDay, "12 月前"},
        {365 * kDay, "约一年前"},
        {400 * kDay, "约一年前"},
        {729 * kDay, "约一年前"},
        {730 * kDay, "2 年前"},
        {800 * kDay, "2 年前"},
        {3 * 365 * kDay, "3 年前"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(ago(ms), text) << ms << " ms";
}

TEST_F(RelativeTimeTest, FutureTimesReadAsJustNow) {
    EXPECT_EQ(ago(-5 * kS), "几秒前");
    EXPECT_EQ(ago(-400 * kDay), "几秒前");
}

TEST_F(RelativeTimeTest, UsesTheRegisteredSetAndFallsBackToEnglish) {
    EXPECT_EQ(RelativeTime::format(now.addSecs(-300), QStringLiteral("xx"), now).toStdString(),
              "5 minutes ago");
    EXPECT_EQ(RelativeTime::format(now.addSecs(-300), QStringLiteral("zh_cn"), now).toStdString(),
              "5 分钟前");
}

TEST(ClashCustomMessagesTexts, Roles) {
    const ClashCustomMessages m;
    EXPECT_TRUE(m.prefixAgo().isEmpty());
    EXPECT_EQ(m.suffixAgo(), QStringLiteral("前"));
    EXPECT_TRUE(m.wordSeparator().isEmpty());
    // The count carries no suffix of its own. With the empty prefix and separator, 7 分钟 and 前 join
    // to 7 分钟前.
    EXPECT_EQ(m.minutes(7), QStringLiteral("7 分钟"));
    EXPECT_EQ(m.years(3), QStringLiteral("3 年"));
}

}  // namespace
