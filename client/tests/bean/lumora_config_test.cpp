// lumora.json: loading with its fallbacks and messages, saving, and the selection repair.
#include "app/bean/lumora_config_bean.h"
#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/utils/build_settings.h"

#include "test_support.h"

namespace {

// Loads lumora.json files from a temporary folder with LumoraConfig::formFile, checking the values
// and often the console lines. Further cases save a config and compare the bytes, or call copyWith
// and check which profile ends up selected. Where messages matter, the file is written first and a
// ConsoleCapture is then created around the call under test. This constant is the line expected
// from a load that parses, even when the file has no "profiles" key.
const QString kSkipped =
    QStringLiteral("暂时跳过profiles解析以避免ProfileURL错误，profiles已设置为空数组");

// The test framework builds a new fixture object for each test, so tests start with an empty
// folder of their own, which is deleted with the fixture.
class LumoraFile : public testing::Test {
protected:
    QTemporaryDir dir;
    // Only builds the name. Nothing exists there until a test writes it, which the missing-file
    // test relies on.
    QString path() const { return dir.filePath(QStringLiteral("lumora.json")); }
};

// Shared by the plain defaults and the fallback cases, so a fallback must equal defaultConfig() in
// all five fields. An unset tunIf is a third state beside true and false.
void expectDefault(const LumoraConfig& c) {
    EXPECT_FALSE(c.selectedFile);
    EXPECT_TRUE(c.profiles.isEmpty());
    EXPECT_EQ(c.mmdbUrl, QString::fromUtf8(BuildSettings::defaultMmdbUrl));
    EXPECT_EQ(c.delayTestUrl, QString::fromUtf8(BuildSettings::defaultDelayTestUrl));
    EXPECT_FALSE(c.tunIf);
}

// Only the scheme and the end of each address are fixed here; the host part comes from the build
// settings and may differ between builds.
TEST(LumoraDefaults, AddressesHaveTheExpectedPaths) {
    const LumoraConfig d = LumoraConfig::defaultConfig();
    EXPECT_TRUE(d.mmdbUrl.startsWith(QStringLiteral("http://")));
    EXPECT_TRUE(d.mmdbUrl.endsWith(QStringLiteral("/mmdb/Country.mmdb")));
    EXPECT_TRUE(d.delayTestUrl.startsWith(QStringLiteral("http://")));
    EXPECT_TRUE(d.delayTestUrl.endsWith(QStringLiteral("/generate_204")));
    expectDefault(d);
}

TEST_F(LumoraFile, MissingFileGivesDefaultsSilently) {
    ConsoleCapture console;
    expectDefault(LumoraConfig::formFile(path()));
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(LumoraFile, WhitespaceFile) {
    // Blank content counts as an empty file: it gets its own message, not the parse failure one,
    // and the profiles line is not printed either.
    writeAll(path(), " \n\t \r\n");
    ConsoleCapture console;
    expectDefault(LumoraConfig::formFile(path()));
    EXPECT_EQ(console.lines(), QStringList({QStringLiteral("配置文件为空，使用默认配置")}));
}

TEST_F(LumoraFile, UnreadableContentFallsBackWithTheReason) {
    // Four kinds of bad content: broken JSON, valid JSON whose root is not an object, an object
    // with a value of the wrong type, and bytes that are not UTF-8. One bad key discards the whole
    // file. A null address is an error here, although a missing address just takes its default.
    const QByteArray contents[] = {
        "{not json",
        "[1, 2]",
        "\"text\"",
        "null",
        R"({"mmdb-url": null})",
        R"({"mmdb-url": 5})",
        R"({"tun-if": "yes"})",
        R"({"selected-file": ["a"]})",
        "{\"mmdb-url\": \"\xff\xfe\"}",
    };
    for (const QByteArray& content : contents) {
        writeAll(path(), content);
        // A new capture in each round empties the shared list, so the lines belong to this content
        // only.
        ConsoleCapture console;
        expectDefault(LumoraConfig::formFile(path()));
        // Stops the test here, because last() must not be called on an empty list.
        ASSERT_FALSE(console.lines().isEmpty()) << content.toStdString();
        // Only the final line is compared, which leaves room for other lines printed before the
        // failure.
        const QString last = console.lines().last();
        EXPECT_TRUE(last.startsWith(QStringLiteral("配置文件解析失败: "))) << str(last);
        EXPECT_TRUE(last.endsWith(QStringLiteral("，使用默认配置"))) << str(last);
        // Proves that a reason stands between the two fixed parts. They take 10 and 7 characters,
        // so the line needs at least 18.
        EXPECT_GT(last.size(), QStringLiteral("配置文件解析失败: ，使用默认配置").size())
            << str(last);
    }
}

TEST_F(LumoraFile, MissingAddressesTakeDefaultsAndOtherKeysAreRead) {
    // "mmdb-url" is absent and "extra" is unknown; neither may turn the load into a fallback.
    writeAll(path(), R"({"selected-file": "1.yaml", "delay-test-url": "http://127.0.0.1/ok",
                       "tun-if": true, "extra": 1})");
    ConsoleCapture console;
    const LumoraConfig c = LumoraConfig::formFile(path());
    EXPECT_EQ(c.mmdbUrl, QString::fromUtf8(BuildSettings::defaultMmdbUrl));
    EXPECT_EQ(c.delayTestUrl, QStringLiteral("http://127.0.0.1/ok"));
    EXPECT_EQ(c.tunIf, true);
    EXPECT_EQ(console.lines(), QStringList({kSkipped}));
}

TEST_F(LumoraFile, MissingTunIfStaysUnset) {
    // An absent "tun-if" must stay unset and not become false, since the two are saved
    // differently.
    writeAll(path(), R"({"mmdb-url": "http://m/mmdb/Country.mmdb"})");
    const LumoraConfig c = LumoraConfig::formFile(path());
    EXPECT_FALSE(c.tunIf);
    EXPECT_EQ(c.mmdbUrl, QStringLiteral("http://m/mmdb/Country.mmdb"));
}

TEST_F(LumoraFile, StoredProfilesAreNeverReadBack) {
    // The list mixes a valid record with entries that are not, so the load can only succeed if the
    // list is left unparsed. A null "tun-if" is accepted, unlike the string "yes" above.
    writeAll(path(), R"({"selected-file": "1.yaml",
      "profiles": [{"type": "FILE", "file": "1.yaml", "name": "a"}, "garbage", {"type": "??"}],
      "mmdb-url": "http://m/x", "delay-test-url": "http://d/y", "tun-if": null})");
    ConsoleCapture console;
    const LumoraConfig c = LumoraConfig::formFile(path());
    EXPECT_TRUE(c.profiles.isEmpty());
    EXPECT_EQ(console.lines(), QStringList({kSkipped}));
    // The store repairs the selection with the (empty) list, so nothing stays selected.
    EXPECT_FALSE(c.copyWith({}).selectedFile);
}

TEST_F(LumoraFile, SaveWritesAllKeysOneSpaceIndentedAndReadsBack) {
    // No selectedFile is given. copyWith finds nothing selected and takes the first profile, which
    // is why "1.yaml" appears in the saved text.
    LumoraConfig c = LumoraConfig::defaultConfig().copyWith(
        {.profiles = ProfileList{std::make_shared<ProfileFile>(
             ProfileFile::defaultBean(QStringLiteral("1.yaml"), QStringLiteral("本地"),
                                      QDateTime(QDate(2024, 5, 1), QTime(8, 30))))},
         .delayTestUrl = QStringLiteral("http://d/generate_204"),
         .tunIf = false});
    // The folders a and b do not exist yet, so saveFile has to create them.
    const QString nested = dir.filePath(QStringLiteral("a/b/lumora.json"));
    ASSERT_TRUE(c.saveFile(nested));
    // Comparing all bytes fixes the key order, one space of indent per level, Chinese text kept as
    // plain UTF-8, milliseconds in the time and no newline at the end.
    EXPECT_EQ(readAll(nested), QByteArray("{\n"
                                          " \"selected-file\": \"1.yaml\",\n"
                                          " \"profiles\": [\n"
                                          "  {\n"
                                          "   \"type\": \"FILE\",\n"
                                          "   \"file\": \"1.yaml\",\n"
                                          "   \"name\": \"本地\",\n"
                                          "   \"time\": \"2024-05-01 08:30:00.000\",\n"
                                          "   \"path\": null\n"
                                          "  }\n"
                                          " ],\n"
                                          " \"mmdb-url\": \"" +
                                          QByteArray(BuildSettings::defaultMmdbUrl) +
                                          "\",\n"
                                          " \"delay-test-url\": \"http://d/generate_204\",\n"
                                          " \"tun-if\": false\n"
                                          "}"));
    const LumoraConfig back = LumoraConfig::formFile(nested);
    // formFile leaves the selection unrepaired: the loaded list is empty, yet "1.yaml" is still
    // there until the next copyWith.
    EXPECT_EQ(back.selectedFile, QStringLiteral("1.yaml"));
    EXPECT_EQ(back.delayTestUrl, c.delayTestUrl);
    EXPECT_EQ(back.tunIf, false);

    ASSERT_TRUE(LumoraConfig::defaultConfig().saveFile(path()));
    // Unset values are written as null, not left out, so the file holds the same keys in either
    // state.
    EXPECT_NE(readAll(path()).indexOf("\"selected-file\": null"), -1);
    EXPECT_NE(readAll(path()).indexOf("\"tun-if\": null"), -1);
}

TEST_F(LumoraFile, SaveIntoAnUnwritablePlaceReportsFailure) {
    // A plain file stands where a folder is needed. This fails for any user, while a permission
    // bit would not stop an administrator.
    writeAll(dir.filePath(QStringLiteral("file")), "x");
    ConsoleCapture console;
    EXPECT_FALSE(
        LumoraConfig::defaultConfig().saveFile(dir.filePath(QStringLiteral("file/lumora.json"))));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("file"))), QByteArray("x"));
}

// Only the file name matters to the selection; the empty name and the current time are filler.
ProfilePtr profile(const char* file) {
    return std::make_shared<ProfileURL>(
        ProfileURL::defaultBean(QString::fromUtf8(file), QString(), QDateTime::currentDateTime()));
}

// One row of the table: copyWith(changes) on start must give selected, where nullopt means no
// profile is selected.
struct SelectionCase {
    const char* name;
    LumoraConfig start;
    LumoraConfigChanges changes;
    std::optional<QString> selected;
};

TEST(LumoraCopyWith, SelectionRepairTable) {
    const LumoraConfig none = LumoraConfig::defaultConfig();
    const LumoraConfig twoSelectedB = none.copyWith(
        {.selectedFile = QStringLiteral("b"), .profiles = ProfileList{profile("a"), profile("b")}});
    // Selecting the second profile matters: with "a" selected, a kept selection would look the
    // same as a fall back to the first.
    ASSERT_EQ(twoSelectedB.selectedFile, QStringLiteral("b"));
    // The rule behind the rows: a selection found in the resulting list stays, otherwise the first
    // entry is taken, or nothing if the list is empty. With the list a, b, asking for "x" gives
    // "a"; cutting the list to a while "b" is selected also gives "a".
    const SelectionCase cases[] = {
        {"empty list clears", twoSelectedB, {.profiles = ProfileList{}}, std::nullopt},
        {"unknown file picks the first",
         twoSelectedB,
         {.selectedFile = QStringLiteral("x")},
         QStringLiteral("a")},
        {"unknown file on empty list", none, {.selectedFile = QStringLiteral("x")}, std::nullopt},
        {"first profile added is selected",
         none,
         {.profiles = ProfileList{profile("a")}},
         QStringLiteral("a")},
        {"valid selection kept",
         twoSelectedB,
         {.mmdbUrl = QStringLiteral("http://m")},
         QStringLiteral("b")},
        {"removing the active one",
         twoSelectedB,
         {.profiles = ProfileList{profile("a")}},
         QStringLiteral("a")},
        {"selecting another",
         twoSelectedB,
         {.selectedFile = QStringLiteral("a")},
         QStringLiteral("a")},
    };
    for (const SelectionCase& c : cases) {
        EXPECT_EQ(c.start.copyWith(c.changes).selectedFile, c.selected) << c.name;
    }
}

TEST(LumoraCopyWith, AbsentArgumentsKeepValues) {
    const LumoraConfig c = LumoraConfig::defaultConfig().copyWith(
        {.mmdbUrl = QStringLiteral("http://m"), .tunIf = true});
    const LumoraConfig same = c.copyWith({});
    EXPECT_EQ(same.mmdbUrl, QStringLiteral("http://m"));
    EXPECT_EQ(same.tunIf, true);
    // An explicit false counts as a change and must not be mistaken for an absent argument.
    EXPECT_EQ(c.copyWith({.tunIf = false}).tunIf, false);
}

}  // namespace
