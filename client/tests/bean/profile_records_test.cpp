// Profile records: the stored form with its "type" discriminator, and the userinfo header.
#include "app/bean/lumora_config_bean.h"
#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"

#include "test_support.h"

#include <QTimeZone>

namespace {

// Turns URL and file profiles into JSON and back, and parses userinfo header text into
// SubUserinfo. Reading goes through ProfileBase, which picks the class from "type", so the tests
// cast the result to see which one was made. This shared time is local and has 120 milliseconds,
// which would show up as a difference if the stored form dropped them.
const QDateTime kTime(QDate(2024, 5, 1), QTime(8, 30, 0, 120));

TEST(Profiles, StoredFormOfEachKind) {
    ProfileURL url(ProfileURL::Args{.file = QStringLiteral("1714523400000.yaml"),
                                    .interval = 24,
                                    .name = QStringLiteral("订阅"),
                                    .time = kTime,
                                    .url = QStringLiteral("https://sub.example.com/s?token=1"),
                                    .userinfo = SubUserinfo{1, 2, 10, std::nullopt}});
    // The full text fixes the key order and shows that the edit flags are not stored. An unset
    // expire is written as null inside the nested object.
    EXPECT_EQ(
        JsonMapping::dumpCompact(url.toJson()),
        QByteArray(
            R"({"type":"URL","file":"1714523400000.yaml","name":"订阅",)"
            R"("time":"2024-05-01 08:30:00.120","url":"https://sub.example.com/s?token=1",)"
            R"("interval":24,"sub-userinfo":{"upload":1,"download":2,"total":10,"expire":null}})"));

    // No path is passed, and the key still appears, as null.
    ProfileFile file(ProfileFile::Args{
        .file = QStringLiteral("1.yaml"), .name = QStringLiteral("本地"), .time = kTime});
    EXPECT_EQ(JsonMapping::dumpCompact(file.toJson()),
              QByteArray(R"({"type":"FILE","file":"1.yaml","name":"本地",)"
                         R"("time":"2024-05-01 08:30:00.120","path":null})"));
}

TEST(Profiles, DiscriminatorRoundTripAndEditFlagsComeBackTrue) {
    auto url = std::make_shared<ProfileURL>(ProfileURL::defaultBean(
        QStringLiteral("a.yaml"), QStringLiteral("A"), kTime, QStringLiteral("https://x/sub")));
    // Set to false on purpose: reading them back as true proves that they come from the class
    // defaults and not from the file.
    url->showEditName = false;
    url->showEditSource = false;
    // Leaves download and expire unset, so the round trip also covers nulls within the userinfo.
    url->userinfo = SubUserinfo::formHString(QStringLiteral("upload=5; total=9"));
    auto file = std::make_shared<ProfileFile>(
        ProfileFile::defaultBean(QStringLiteral("b.yaml"), QStringLiteral("B"), kTime));
    file->path = QStringLiteral("/home/u/clash.yaml");
    file->showEditName = false;

    const ProfileList list{url, file};
    const Json stored = JsonMapping::toJson(list);
    std::optional<ProfileList> back = JsonMapping::decode<ProfileList>(stored);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2);

    // The cast gives null for the wrong class, so it checks the discriminator, and the assertion
    // after it guards the member accesses.
    auto backUrl = std::dynamic_pointer_cast<const ProfileURL>(back->at(0));
    ASSERT_TRUE(backUrl);
    EXPECT_EQ(backUrl->type(), ProfileType::URL);
    EXPECT_EQ(backUrl->file, url->file);
    EXPECT_EQ(backUrl->name, url->name);
    // The stored text names no time zone, so this equality needs it to be read as local time.
    EXPECT_EQ(backUrl->time, kTime);
    EXPECT_EQ(backUrl->url, url->url);
    EXPECT_EQ(backUrl->userinfo, url->userinfo);
    EXPECT_TRUE(backUrl->showEditName);
    EXPECT_TRUE(backUrl->showEditSource);

    auto backFile = std::dynamic_pointer_cast<const ProfileFile>(back->at(1));
    ASSERT_TRUE(backFile);
    EXPECT_EQ(backFile->type(), ProfileType::FILE);
    EXPECT_EQ(backFile->path, file->path);
    EXPECT_TRUE(backFile->showEditName);
    EXPECT_TRUE(backFile->showEditSource);
}

TEST(Profiles, ReadingIsTolerantExceptForTheKind) {
    // A time that cannot be read becomes the current time. The second of slack keeps rounding from
    // failing the comparison below.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto url = std::dynamic_pointer_cast<ProfileURL>(ProfileBase::fromJson(JsonMapping::parse(
        R"({"type": "URL", "name": 5, "time": "not a time", "interval": "3600",
          "sub-userinfo": {"upload": "x"}})")));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->file, QString());
    EXPECT_EQ(url->name, QString());
    EXPECT_EQ(url->url, QString());
    // A number in a string is converted, while the number given for "name" is not turned into text
    // and leaves an empty string.
    EXPECT_EQ(url->interval, 3600);
    // One bad field drops the whole userinfo object here, whereas in the header form it only
    // unsets that field.
    EXPECT_FALSE(url->userinfo);
    EXPECT_GE(url->time, before);

    auto bare = std::dynamic_pointer_cast<ProfileURL>(ProfileBase::fromJson(
        JsonMapping::parse(R"({"type": "URL", "time": "2024-05-01T00:30:00Z"})")));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->interval, 0);
    // The Z suffix must be honoured. Comparing in UTC keeps the result independent of the
    // machine's own zone.
    EXPECT_EQ(bare->time.toUTC(), QDateTime(QDate(2024, 5, 1), QTime(0, 30), QTimeZone::utc()));

    // The kind is the one strict part: missing, in lower case, null or a number, it throws, and so
    // does a root that is not an object.
    for (const char* json : {R"({"file": "a.yaml"})", R"({"type": "url"})", R"({"type": null})",
                             R"({"type": 1})", R"([])"}) {
        EXPECT_THROW(ProfileBase::fromJson(JsonMapping::parse(json)), JsonMappingError) << json;
    }
}

TEST(Profiles, EmptyAndDefaultBeans) {
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const ProfileURL empty = ProfileURL::emptyBean();
    EXPECT_TRUE(empty.file.isEmpty());
    EXPECT_TRUE(empty.name.isEmpty());
    EXPECT_TRUE(empty.url.isEmpty());
    EXPECT_EQ(empty.interval, 0);
    EXPECT_FALSE(empty.userinfo);
    EXPECT_GE(empty.time, before);
    EXPECT_TRUE(empty.showEditName && empty.showEditSource);
    EXPECT_FALSE(ProfileFile::emptyBean().path);

    const ProfileURL d = ProfileURL::defaultBean(QStringLiteral("f"), QStringLiteral("n"), kTime,
                                                 QStringLiteral("u"));
    EXPECT_EQ(d.file, QStringLiteral("f"));
    EXPECT_EQ(d.url, QStringLiteral("u"));
    EXPECT_EQ(d.interval, 0);
    // defaultBean keeps the time it is given, while emptyBean above takes the current one.
    EXPECT_EQ(d.time, kTime);

    // A copy is independent of the original.
    auto copy = std::static_pointer_cast<ProfileURL>(d.clone());
    // clone() returns a pointer to the base class, hence the cast. Renaming the copy must not
    // reach d.
    copy->name = QStringLiteral("renamed");
    EXPECT_EQ(d.name, QStringLiteral("n"));
}

struct UserinfoCase {
    const char* header;
    SubUserinfo expected;
};

TEST(SubUserinfoHeader, Table) {
    const std::optional<qint64> none;
    // Fields are upload, download, total and expire. Keys are case-sensitive, spaces around keys
    // and values are dropped, and unknown keys and empty parts are skipped. The last entry of a
    // repeated key decides: "upload=1; upload=7" gives 7, and "upload=1; upload=x" gives nothing,
    // as the bad value also clears the 1. The largest 64-bit value is kept, a 20-digit one is
    // unset, and negative numbers pass.
    const UserinfoCase cases[] = {
        {"upload=1; download=2; total=10; expire=100", {1, 2, 10, 100}},
        {"upload=1;download=2;total=10;expire=100", {1, 2, 10, 100}},
        {"upload=1; download=2.5; total=10", {1, none, 10, none}},
        {"Upload=1; DOWNLOAD=2; total=3", {none, none, 3, none}},
        {"upload=1; download=2; total=10; expire=100;", {1, 2, 10, 100}},
        {"upload=1;;; total", {1, none, none, none}},
        {"upload=1; upload=7", {7, none, none, none}},
        {"upload=1; upload=x", {none, none, none, none}},
        {"upload=; total=9223372036854775807", {none, none, INT64_MAX, none}},
        {"total=99999999999999999999", {none, none, none, none}},
        {"expire=-1; quota=5", {none, none, none, -1}},
        {"upload = 3 ; download= 4", {3, 4, none, none}},
        {"", {none, none, none, none}},
        {"garbage", {none, none, none, none}},
    };
    for (const UserinfoCase& c : cases) {
        EXPECT_EQ(SubUserinfo::formHString(QString::fromUtf8(c.header)), c.expected) << c.header;
    }
}

}  // namespace
