// config.yaml: merging the client's settings into the user's file and replacing it safely.
#include "app/bean/config_bean.h"

#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <thread>

namespace {

// Each test gets its own temporary directory, so config.yaml does not exist until a test writes it
// or saves to it. The helpers read the disk again on each call and cache nothing, so they show the
// state after the latest save.
class ConfigFile : public testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("config.yaml")); }
    QByteArray written() const { return readAll(path()); }
    // Splits the file into its lines without the line ends. The last CRLF is cut off first,
    // otherwise split() would add an empty element at the end: "a\r\nb\r\n" gives two lines, not
    // three. A bare "\n" does not split, so it would stay visible inside an element.
    QStringList lines() const {
        QString text = QString::fromUtf8(written());
        EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n")));
        text.chop(2);
        return text.split(QStringLiteral("\r\n"));
    }
    YAML::Node parsed() const { return YAML::Load(written().toStdString()); }
};

// Same structure and scalar texts, mappings compared in order.
::testing::AssertionResult sameYaml(const YAML::Node& a, const YAML::Node& b,
                                    const std::string& at = "") {
    // The kinds must match before anything else is compared: a null against the text "null"
    // already fails here, as Null against Scalar.
    if (a.Type() != b.Type())
        return ::testing::AssertionFailure() << "type differs at " << at;
    // Compares the text and not the quoting, so a plain true equals a quoted "true". The merge
    // test relies on this when it puts expected values into the tree as strings.
    if (a.IsScalar() && a.Scalar() != b.Scalar()) {
        return ::testing::AssertionFailure()
               << at << ": \"" << a.Scalar() << "\" vs \"" << b.Scalar() << "\"";
    }
    if (a.IsSequence() || a.IsMap()) {
        // With equal sizes the loop below can test one iterator against its end and still keep
        // both in range.
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << "size differs at " << at;
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
            // Map iterators yield key and value, sequence iterators a single node. Keys are
            // compared position by position, so {a: 1, b: 2} against {b: 2, a: 1} fails at the
            // first key although a lookup by key would find the same values.
            if (a.IsMap()) {
                if (auto r = sameYaml(ia->first, ib->first, at + "/key"); !r)
                    return r;
                // Used for the path in the failure message only. A key that is itself a list or
                // map has no scalar text and shows as "?".
                const std::string key = ia->first.IsScalar() ? ia->first.Scalar() : "?";
                if (auto r = sameYaml(ia->second, ib->second, at + "/" + key); !r)
                    return r;
            } else if (auto r = sameYaml(*ia, *ib, at + "[]"); !r) {
                return r;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The default record sets nothing but the mixed port. Unset fields must leave no line behind, so
// the file holds one comment line and one key.
TEST_F(ConfigFile, DefaultRecordIntoMissingFileGivesTwoLines) {
    Config::defaultConfig().saveFile(path());
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 2) << written().toStdString();
    EXPECT_TRUE(l[0].startsWith(QStringLiteral("# ")));
    EXPECT_EQ(l[1], QStringLiteral("mixed-port: 7890"));
    EXPECT_EQ(parsed()["mixed-port"].as<int>(), 7890);
}

TEST_F(ConfigFile, EveryLineEndsWithCrLf) {
    writeAll(path(), readSample(QStringLiteral("config_with_extras.yaml")));
    Config::defaultConfig().saveFile(path());
    const QByteArray text = written();
    // Each "\r\n" contains exactly one "\n", so equal counts mean that no line feed stands without
    // its carriage return. The sample file brings in nested and multi-line values that the rewrite
    // must also end this way.
    EXPECT_EQ(text.count("\n"), text.count("\r\n"));
    EXPECT_TRUE(text.endsWith("\r\n"));
}

// One set of changes and the exact line it must produce.
struct ValueCase {
    ConfigChanges changes;
    const char* line;
};

TEST_F(ConfigFile, ValuesOfTheClientsKeys) {
    // Texts are written in double quotes, numbers and booleans plain. Port 0 is a value like any
    // other and gets its line; only an unset field is left out.
    const ValueCase cases[] = {
        {{.mode = Mode::Global}, "mode: \"Global\""},
        {{.mode = Mode::Direct}, "mode: \"Direct\""},
        {{.logLevel = LogLevel::silent}, "log-level: \"silent\""},
        {{.allowLan = true}, "allow-lan: true"},
        {{.ipv6 = false}, "ipv6: false"},
        {{.redirPort = 0}, "redir-port: 0"},
        {{.tproxyPort = 7895}, "tproxy-port: 7895"},
        {{.mixedPort = 65535}, "mixed-port: 65535"},
    };
    for (const ValueCase& c : cases) {
        // Without this the next save would merge into the file of the previous case, and the count
        // of two lines would no longer hold.
        QFile::remove(path());
        Config().copyWith(c.changes).saveFile(path());
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 2) << c.line;
        EXPECT_EQ(l[1], QString::fromUtf8(c.line));
    }
}

TEST_F(ConfigFile, NewKeysAreAppendedInTheFixedOrder) {
    // The values 1, 2 and 3 follow the order of the fields in the record, while the file is
    // expected to start with redir-port. The test therefore notices if the writer starts to follow
    // the record's order.
    Config all = Config().copyWith({.mixedPort = 1,
                                    .redirPort = 2,
                                    .tproxyPort = 3,
                                    .allowLan = true,
                                    .mode = Mode::Rule,
                                    .logLevel = LogLevel::debug,
                                    .ipv6 = true});
    all.tun = Tun{true};  // never written
    all.saveFile(path());
    // mid(1) skips the comment line. The whole remaining list is compared, so an extra line for
    // tun would fail too.
    EXPECT_EQ(lines().mid(1),
              QStringList({"redir-port: 2", "tproxy-port: 3", "mixed-port: 1", "allow-lan: true",
                           "mode: \"Rule\"", "log-level: \"debug\"", "ipv6: true"}));
}

TEST_F(ConfigFile, MergeKeepsTheUsersKeysValuesAndOrder) {
    const QByteArray original = readSample(QStringLiteral("config_with_extras.yaml"));
    writeAll(path(), original);
    Config::defaultConfig().copyWith({.allowLan = true, .mode = Mode::Global}).saveFile(path());

    // The expected result is the user's own tree with just the changed keys replaced. Replacing
    // the value of an existing key leaves its position alone, which matters because sameYaml
    // compares in order.
    YAML::Node before = YAML::Load(original.toStdString());
    YAML::Node after = parsed();
    before["allow-lan"] = "true";
    before["mode"] = "Global";
    EXPECT_TRUE(sameYaml(before, after));

    const QStringList l = lines();
    EXPECT_EQ(l[1], QStringLiteral("port: 7891"));
    EXPECT_EQ(l[3], QStringLiteral("mixed-port: 7890"));
    EXPECT_EQ(l[4], QStringLiteral("allow-lan: true"));
    EXPECT_EQ(l[6], QStringLiteral("mode: \"Global\""));
    EXPECT_EQ(l[7], QStringLiteral("log-level: \"info\""));
    EXPECT_TRUE(l.contains(QStringLiteral("bind-address: \"*\"")));
    EXPECT_TRUE(l.contains(QStringLiteral("empty: null")));
    EXPECT_TRUE(l.contains(QStringLiteral("nothing: null")));
    EXPECT_TRUE(l.contains(QStringLiteral("text-null: \"null\"")));
    EXPECT_TRUE(l.contains(QStringLiteral("ipv6: true")));
}

TEST_F(ConfigFile, NestedTunIsRewrittenInlineOnOneLine) {
    writeAll(path(), readSample(QStringLiteral("config_with_extras.yaml")));
    Config::defaultConfig().saveFile(path());
    // The pattern needs a space after the colon at the start of a line. A block mapping, whose
    // first line would be a bare "tun:", would not match and the count would be 0.
    const QStringList tun = lines().filter(QRegularExpression(QStringLiteral("^tun: ")));
    ASSERT_EQ(tun.size(), 1);
    // Inside the braces the plain word system stays unquoted, while the entries with colons are
    // quoted.
    EXPECT_EQ(
        tun[0],
        QStringLiteral(
            R"(tun: {enable: true, stack: system, dns-hijack: ["any:53", "tcp://any:53"], auto-route: true})"));
    EXPECT_TRUE(parsed()["tun"]["enable"].as<bool>());
    EXPECT_EQ(parsed()["tun"]["dns-hijack"][1].as<std::string>(), "tcp://any:53");
}

TEST_F(ConfigFile, QuotesBackslashesAndFlowCharactersSurvive) {
    writeAll(path(), readSample(QStringLiteral("config_with_extras.yaml")));
    Config::defaultConfig().saveFile(path());
    const YAML::Node n = parsed();
    // The checks read values back through the parser, so they hold whatever quoting the writer
    // picks. The password "p#w: x" holds characters that can start a comment or a key when written
    // plain.
    EXPECT_EQ(n["secret"].as<std::string>(), "pa\"ss\\word");
    EXPECT_EQ(n["proxies"][0]["name"].as<std::string>(), "香港, 01 [IPLC]");
    EXPECT_EQ(n["proxies"][0]["password"].as<std::string>(), "p#w: x");
    EXPECT_EQ(n["proxies"][1]["name"].as<std::string>(), "it's {quoted}");
    EXPECT_EQ(n["multi"].as<std::string>(), "line one\nline two\n");
    EXPECT_TRUE(lines().contains(QStringLiteral(R"(secret: "pa\"ss\\word")")));
    // A quoted "true" stays text rather than turning into a boolean.
    EXPECT_NE(written().indexOf(R"(sni: "true")"), -1) << written().toStdString();
}

TEST_F(ConfigFile, HostileTextsRoundTrip) {
    // Texts that change meaning or break the line structure if written carelessly: control
    // characters, outer blanks, YAML indicators, words that read as null, booleans or numbers, and
    // Unicode line breaks.
    const std::vector<std::string> texts = {
        "a\"b",
        "back\\slash",
        "\\\"",
        "tab\there",
        "new\nline",
        "cr\rhere",
        "bell\x07",
        "trailing ",
        " leading",
        "- dash",
        "# hash",
        "a #b",
        "k: v",
        "[x]",
        "{y}",
        "a,b",
        "&anchor",
        "*alias",
        "!tag",
        "|",
        ">",
        "%",
        "@",
        "`",
        "'",
        "",
        "~",
        "null",
        "true",
        "No",
        "on",
        "0x1F",
        "1e3",
        ".inf",
        "1.0",
        "-",
        "?",
        "中文：冒号",
        "line\xE2\x80\xA8sep",
        "nel\xC2\x85x",
    };
    std::string yaml;
    for (size_t i = 0; i < texts.size(); ++i) {
        // A new emitter per text makes c_str() return just this one quoted scalar.
        YAML::Emitter e;
        e << YAML::DoubleQuoted << texts[i];
        yaml += "k" + std::to_string(i) + ": " + e.c_str() + "\n";
    }
    // The same texts again inside a flow list, where commas, brackets and braces are syntax and a
    // text that is fine as a block value may need quotes.
    yaml += "nested: [";
    for (size_t i = 0; i < texts.size(); ++i) {
        YAML::Emitter e;
        e << YAML::DoubleQuoted << texts[i];
        yaml += (i ? ", " : "") + std::string(e.c_str());
    }
    yaml += "]\n";
    writeAll(path(), QByteArray::fromStdString(yaml));
    const YAML::Node before = YAML::Load(yaml);
    // An empty record adds no keys, so the save is a pure rewrite and the tree must come back
    // unchanged.
    Config().saveFile(path());
    EXPECT_TRUE(sameYaml(before, parsed())) << written().toStdString();
}

// These files parse, but their root is a list, a scalar or nothing at all. There are no user keys
// to merge, so the save succeeds and the old content is dropped, unlike text that cannot be
// parsed.
TEST_F(ConfigFile, NonMappingFilesAreReplacedByTheClientsKeys) {
    for (const char* content :
         {"- a\n- b\n", "just text\n", "42\n", "", "   \n\t\n", "# only a comment\n"}) {
        writeAll(path(), content);
        Config::defaultConfig().saveFile(path());
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 2) << content;
        EXPECT_EQ(l[1], QStringLiteral("mixed-port: 7890"));
    }
}

TEST_F(ConfigFile, BrokenYamlFailsAndLeavesTheFileAlone) {
    // The last entry is well-formed YAML, 100 lists deep, and is refused for its depth rather than
    // its syntax.
    const std::vector<QByteArray> broken = {
        "mode: [unclosed\n",
        "a: b\n c: d\n  - e\n",
        "a: b: c\n",
        "{a: 1\n",
        "a: " + QByteArray(100, '[') + QByteArray(100, ']') + "\n",  // nests deeper than we rewrite
    };
    for (const QByteArray& content : broken) {
        writeAll(path(), content);
        EXPECT_THROW(Config::defaultConfig().saveFile(path()), std::runtime_error)
            << content.toStdString();
        // Compared byte for byte: a failed merge must not even normalise the line ends of the
        // user's file.
        EXPECT_EQ(written(), content);
    }
}

TEST_F(ConfigFile, AliasExpansionIsRefused) {
    // Builds eight lists, a to h, each naming the one before ten times: "b: &b [*a, *a, ...]".
    // Written out in full, a holds 10 texts, b 100 and h 100 million, from a file of a few hundred
    // bytes. The save has to stop before it expands them.
    QByteArray bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'h'; ++c) {
        const char prev = static_cast<char>(c - 1);
        bomb += QByteArray(1, c) + ": &" + QByteArray(1, c) + " [";
        for (int i = 0; i < 10; ++i)
            bomb += QByteArray(i ? ", *" : "*") + QByteArray(1, prev);
        bomb += "]\n";
    }
    writeAll(path(), bomb);
    EXPECT_THROW(Config::defaultConfig().saveFile(path()), std::runtime_error);
    EXPECT_EQ(written(), bomb);
}

TEST_F(ConfigFile, MissingHomeDirectoryFails) {
    // The parent directory does not exist. The save must fail and must not create it, which the
    // last check covers.
    const QString missing = dir.filePath(QStringLiteral("gone/config.yaml"));
    EXPECT_THROW(Config::defaultConfig().saveFile(missing), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
}

TEST_F(ConfigFile, LeftoverFilesFromACrashAreNeverUsed) {
    // The real file says port 1 and the leftovers 666 to 668, so the port in the result tells
    // which file was read.
    writeAll(path(), "mode: rule\nport: 1\n");
    // What an interrupted replacement may leave beside the file.
    writeAll(path() + QStringLiteral(".bak"), "port: 666\n");
    writeAll(path() + QStringLiteral(".aB3dEf"), "port: 667\n");
    writeAll(dir.filePath(QStringLiteral("5f0c3c9e-0000-4000-8000-000000000000.tmp")),
             "port: 668\n");
    Config().copyWith({.mixedPort = 7890}).saveFile(path());
    // The user's "rule" is not the client's spelling "Rule", yet it stays, because this record
    // does not set the mode. It only gains quotes.
    EXPECT_EQ(lines().mid(1), QStringList({"mode: \"rule\"", "port: 1", "mixed-port: 7890"}));
    // The leftover must be neither read nor overwritten nor removed. The four files counted below
    // are config.yaml and the three leftovers.
    EXPECT_EQ(readAll(path() + QStringLiteral(".bak")), QByteArray("port: 666\n"));
    // Nothing of ours is left beside the file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 4);
}

TEST_F(ConfigFile, ReadersNeverSeeAMissingOrPartialFile) {
    writeAll(path(), readSample(QStringLiteral("config_with_extras.yaml")));
    Config::defaultConfig().saveFile(path());
    // Taken after a first save, when the file already has the client's form. Saving the same
    // record again must give the same bytes, so any other content the reader sees is a
    // half-finished replacement.
    const QByteArray complete = written();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        // Opens the file by name in each round, so a moment without a file at that path counts as
        // bad, just like a short read.
        while (!done) {
            QFile file(path());
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != complete)
                ++bad;
        }
    });
    for (int i = 0; i < 200; ++i)
        Config::defaultConfig().saveFile(path());
    // Must come before join(), since the reader loops until it sees the flag. The counter is
    // checked once the thread has ended.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

TEST(ConfigRecord, DefaultAndCopyWith) {
    const Config d = Config::defaultConfig();
    EXPECT_EQ(d, Config().copyWith({.mixedPort = 7890}));

    Config withTun = d.copyWith({.mode = Mode::Rule});
    withTun.tun = Tun{true};
    // Only the two named fields change; port, mode and TUN come from withTun, and the unset ipv6
    // stays unset.
    const Config changed = withTun.copyWith({.allowLan = true, .logLevel = LogLevel::error});
    EXPECT_EQ(changed.mixedPort, 7890);
    EXPECT_EQ(changed.mode, Mode::Rule);
    EXPECT_EQ(changed.allowLan, true);
    EXPECT_EQ(changed.logLevel, LogLevel::error);
    EXPECT_FALSE(changed.ipv6);
    // The TUN state is carried over, so a patch built from the new record keeps TUN as it was.
    ASSERT_TRUE(changed.tun);
    EXPECT_EQ(changed.tun->enable, true);
    EXPECT_NE(JsonMapping::encode(changed).indexOf("\"tun\": {\n  \"enable\": true\n }"), -1);
    // Nothing given, nothing changed.
    EXPECT_EQ(withTun.copyWith({}), withTun);
}

}  // namespace
