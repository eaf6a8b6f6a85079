// What a profile card shows, from the profile record alone: kind, usage bar and text, expiry and
// its warning level, and which buttons show.
#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/pages/profiles/profile_card.h"
#include "app/utils/clash_custom_messages.h"

#include <gtest/gtest.h>

namespace {

// A fixed local time that is passed to ProfileCard::from as the current time, so the relative age
// and the expiry level come out the same on whatever day the tests run. The expiry constants below
// are offsets from it.
const QDateTime kNow = QDateTime(QDate(2026, 6, 1), QTime(12, 0));

// One table row: userinfo and file are the inputs, and the remaining fields after name are what
// the card must show for them.
struct CardRow {
    const char* name;
    std::optional<SubUserinfo> userinfo;  // unset: a file profile when `file` is true
    bool file;
    bool hasUsage;
    double usage;
    bool usageWarning;
    const char* usageText;
    bool hasExpiry;
    int expiryLevel;
};

// Arguments follow the field order of SubUserinfo: up, down, total, expire. Passing {} leaves a
// value unset, which is not the same as 0: the epoch test depends on an expiry of 0 being a real
// date.
SubUserinfo userinfo(std::optional<qint64> up, std::optional<qint64> down,
                     std::optional<qint64> total, std::optional<qint64> expire) {
    return SubUserinfo{up, down, total, expire};
}

// The LL suffix keeps the product in 64 bits; the 10 * kGiB used below is 10737418240, beyond a
// 32-bit integer.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;
// Ten days lies outside the three-day warning span and two days inside it, so these constants
// select ExpiryNormal, ExpirySoon and, for yesterday, Expired.
const qint64 kIn10Days = kNow.addDays(10).toSecsSinceEpoch();
const qint64 kIn2Days = kNow.addDays(2).toSecsSinceEpoch();
const qint64 kYesterday = kNow.addDays(-1).toSecsSinceEpoch();

class ProfileCards : public ::testing::TestWithParam<CardRow> {
protected:
    // Start-up registers the Chinese relative-time messages.
    static void SetUpTestSuite() {
        // The expected timeText is Chinese, so the messages have to be registered before the first
        // card is built. Once for the suite is enough.
        RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                        std::make_shared<ClashCustomMessages>());
    }
};

// Builds a record of the row's kind, derives the card from it and compares each shown value. No
// window, network or core takes part.
TEST_P(ProfileCards, ShowWhatTheRecordHolds) {
    const CardRow& row = GetParam();
    std::shared_ptr<ProfileBase> profile;
    if (row.file) {
        auto file = std::make_shared<ProfileFile>();
        file->path = QStringLiteral("/home/u/picked.yaml");
        profile = file;
    } else {
        auto url = std::make_shared<ProfileURL>();
        url->url = QStringLiteral("http://127.0.0.1/sub");
        url->userinfo = row.userinfo;
        profile = url;
    }
    profile->file = QStringLiteral("1.yaml");
    // Markup and non-ASCII text in the name must reach the card unchanged, neither escaped nor
    // stripped.
    profile->name = QStringLiteral("<b>名字</b>");
    // 120 seconds before kNow, which the card words as "2 分钟前".
    profile->time = kNow.addSecs(-120);
    const ProfileCard card = ProfileCard::from(*profile, false, false, kNow);
    EXPECT_EQ(card.kind, row.file ? QStringLiteral("FILE") : QStringLiteral("URL"));
    EXPECT_EQ(card.name, QStringLiteral("<b>名字</b>"));
    EXPECT_EQ(card.timeText, QStringLiteral("2 分钟前"));
    EXPECT_EQ(card.hasUsage(), row.hasUsage);
    // Compares with a tolerance of a few floating-point steps, since ratios such as 0.2 and 0.91
    // have no exact binary form.
    EXPECT_DOUBLE_EQ(card.usage(), row.usage);
    EXPECT_EQ(card.usageWarning(), row.usageWarning);
    EXPECT_EQ(card.usageText(), QString::fromUtf8(row.usageText));
    EXPECT_EQ(card.expire.has_value(), row.hasExpiry);
    EXPECT_EQ(card.expiryLevel, row.expiryLevel);
    // The expected text is built from card.expire itself, so this pins the format, while
    // expiryLevel covers where the instant lies relative to kNow.
    if (card.expire) {
        EXPECT_EQ(card.expireText(), card.expire->toString(QStringLiteral("yyyy/MM/dd HH:mm")));
    } else {
        EXPECT_TRUE(card.expireText().isEmpty());
    }
    EXPECT_EQ(card.source, row.file ? QStringLiteral("/home/u/picked.yaml")
                                    : QStringLiteral("http://127.0.0.1/sub"));
}

// Usage is (up + down) / total: 1 GiB + 1 GiB of 10 GiB gives 0.2, and with no total it is 0. The
// warning starts above 0.9, so 90 of 100 stays quiet and 91 warns. Exactly 1 GiB reads "1024.0 MB"
// while 2 GiB reads "2.0 GB", so a value equal to 1024 stays in the smaller unit.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProfileCards,
    ::testing::Values(CardRow{"urlWithUserinfo", userinfo(kGiB, kGiB, 10 * kGiB, kIn10Days), false,
                              true, 0.2, false, "2.0 GB/10.0 GB", true, ProfileCard::ExpiryNormal},
                      CardRow{"urlWithoutUserinfo", std::nullopt, false, false, 0, false, "", false,
                              ProfileCard::ExpiryNormal},
                      CardRow{"onlyExpire", userinfo({}, {}, {}, kIn10Days), false, true, 0, false,
                              "0.0 Byte/0.0 Byte", true, ProfileCard::ExpiryNormal},
                      CardRow{"fileProfile", std::nullopt, true, false, 0, false, "", false,
                              ProfileCard::ExpiryNormal},
                      CardRow{"expiresWithinThreeDays", userinfo(0, 0, kGiB, kIn2Days), false, true,
                              0, false, "0.0 Byte/1024.0 MB", true, ProfileCard::ExpirySoon},
                      CardRow{"expired", userinfo(0, 0, kGiB, kYesterday), false, true, 0, false,
                              "0.0 Byte/1024.0 MB", true, ProfileCard::Expired},
                      CardRow{"usageAbove90", userinfo(0, 91, 100, {}), false, true, 0.91, true,
                              "91.0 Byte/100.0 Byte", false, ProfileCard::ExpiryNormal},
                      CardRow{"usageAt90", userinfo(0, 90, 100, {}), false, true, 0.9, false,
                              "90.0 Byte/100.0 Byte", false, ProfileCard::ExpiryNormal}),
    [](const auto& info) { return std::string(info.param.name); });

// The edit flags come from the record, while selected and loading come from the two boolean
// arguments, which the table test leaves false.
TEST(ProfileCardFlags, FollowTheRecordSelectionAndUpdates) {
    ProfileURL profile;
    profile.file = QStringLiteral("1.yaml");
    profile.showEditName = false;
    profile.showEditSource = false;
    const ProfileCard card = ProfileCard::from(profile, true, true, kNow);
    EXPECT_FALSE(card.showEditName);
    EXPECT_FALSE(card.showEditSource);
    EXPECT_TRUE(card.selected);
    EXPECT_TRUE(card.loading);
}

// An expiry of 0 counts as present: it is shown as a date and is long past. The expected string is
// computed in local time, so the test holds in any time zone.
TEST(ProfileCardFlags, ExpiryAtTheEpochShowsItsLocalDate) {
    ProfileURL profile;
    profile.userinfo = userinfo({}, {}, {}, 0);
    const ProfileCard card = ProfileCard::from(profile, false, false, kNow);
    EXPECT_EQ(card.expireText(),
              QDateTime::fromSecsSinceEpoch(0).toString(QStringLiteral("yyyy/MM/dd HH:mm")));
    EXPECT_EQ(card.expiryLevel, ProfileCard::Expired);
}

}  // namespace
