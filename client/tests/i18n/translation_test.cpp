// The English translation: complete for every text the sources mark (lupdate over the sources,
// as scripts/update-translations runs it, leaves nothing unfinished, empty, still Chinese or with
// other placeholders), no screen text left out of the translation system, the catalogue built
// into the program, and the "语言" choice switching the texts and persisting.
#include "app/component/translations.h"
#include "app/platform/preferences.h"
#include "app/utils/clash_custom_messages.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// The three ranges are CJK punctuation, the common ideographs, and the full-width and half-width
// forms, so a leftover "：" or "。" counts as Chinese even when the words around it are English. The
// doubled backslash leaves the \x{...} escapes for the regular expression engine to read.
const QRegularExpression kChinese(
    QStringLiteral("[\\x{3000}-\\x{303f}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));

// Collects the one-digit markers of a text, repeats included, so "%1 of %1" gives two entries and
// does not equal "%1 of %2". The pattern takes one digit after the percent sign, so other forms
// such as "%n" are not compared.
QStringList placeholders(const QString& text) {
    QStringList found;
    for (auto it = QRegularExpression(QStringLiteral("%\\d")).globalMatch(text); it.hasNext();) {
        found << it.next().captured();
    }
    // English may need another word order than Chinese: "%2 of %1" and "%1 / %2" both become %1,
    // %2 here and compare as equal.
    found.sort();
    return found;
}

// Runs the update script on a copy of the translation file and then streams through the result,
// gathering every problem so that one run lists them all instead of stopping at the first.
TEST(Translation, EveryMarkedTextHasItsEnglish) {
    QTemporaryDir work;
    const QString ts = work.filePath(QStringLiteral("orvane_en.ts"));
    // The script writes into the file it is given, so it gets a copy and the source tree stays
    // untouched. QFile::copy does not overwrite, which is no obstacle in a fresh folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORVANE_SOURCE_DIR "/client/i18n/orvane_en.ts"), ts));
    QProcess update;
    // With both channels merged, the readAll() in the exit code check also shows what the script
    // wrote to its error output.
    update.setProcessChannelMode(QProcess::MergedChannels);
    update.start(QStringLiteral(ORVANE_SOURCE_DIR "/scripts/update-translations"), {ts});
    // This is false when the script cannot be started as well as when it runs for more than two
    // minutes; the exit code means something only after it has passed.
    ASSERT_TRUE(update.waitForFinished(120000));
    ASSERT_EQ(update.exitCode(), 0) << update.readAll().toStdString();

    QFile file(ts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    QStringList problems;
    int messages = 0;
    // The context name comes before its messages and each source before its translation, so the
    // latest values of both belong to the translation being read.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // Counted before the checks, so faulty entries are in the total too. The checks below
            // form a chain, and an entry is reported for the first one it fails.
            ++messages;
            const bool unfinished =
                xml.attributes().value(QLatin1String("type")) == QLatin1String("unfinished");
            // By default readElementText() raises an error on a child element, so a translation
            // with nested forms would end the loop and fail at hasError() below.
            const QString english = xml.readElementText();
            const QString where = context + QStringLiteral(" \"") + source + QStringLiteral("\": ");
            if (unfinished || english.isEmpty()) {
                problems << where + QStringLiteral("no English");
            } else if (english.contains(kChinese)) {
                problems << where + QStringLiteral("still Chinese: ") + english;
            } else if (placeholders(english) != placeholders(source)) {
                problems << where + QStringLiteral("other placeholders: ") + english;
            }
        }
    }
    // atEnd() is also true after a parse error, so without this check a broken file would look
    // like one that was read to its end.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // An empty or wrongly read file would leave the problem list empty as well; the lower bound
    // keeps that from passing.
    EXPECT_GT(messages, 200);
    EXPECT_TRUE(problems.isEmpty())
        << "add the English to client/i18n/orvane_en.ts (scripts/update-translations, then "
           "Qt Linguist or an editor):\n"
        << problems.join(QLatin1Char('\n')).toStdString();
}

// Every Chinese text a screen shows goes through qsTr: a literal outside it would stay Chinese in
// English. Comments and console lines are not for the user.
TEST(Translation, NoScreenShowsAChineseTextOutsideTheTranslation) {
    // Matches a double-quoted literal on one line, stepping over escaped characters so that \"
    // does not end it. Capture 1 is the text between the quotes.
    const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    QStringList problems;
    QDirIterator files(QStringLiteral(ORVANE_SOURCE_DIR "/client/app"), {QStringLiteral("*.qml")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        int number = 0;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            ++number;
            QString code = line;
            const qsizetype comment = code.indexOf(QStringLiteral("//"));
            if (comment >= 0 && !code.left(comment).contains(QLatin1Char('"'))) {
                code = code.left(comment);
            }
            if (code.trimmed().isEmpty() || code.contains(QStringLiteral("console."))) {
                continue;
            }
            for (auto it = literal.globalMatch(code); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                if (!m.captured(1).contains(kChinese)) {
                    continue;
                }
                // The check sees the current line alone, so qsTr( must stand directly before the
                // opening quote on the same line. For qsTranslate the pattern accepts the second
                // argument, after the quoted context and its comma.
                const QString before = code.left(m.capturedStart());
                if (!before.endsWith(QStringLiteral("qsTr(")) &&
                    !QRegularExpression(QStringLiteral("qsTranslate\\(\"[^\"]*\",\\s*$"))
                         .match(before)
                         .hasMatch()) {
                    problems
                        << QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(line.trimmed());
                }
            }
        }
    }
    EXPECT_TRUE(problems.isEmpty()) << "wrap these in qsTr():\n"
                                    << problems.join(QLatin1Char('\n')).toStdString();
}

// Gives each test its own folder for the preferences. The installed translation belongs to the
// whole process, so it has to be put back after each test.
class TranslationsChoice : public ::testing::Test {
protected:
    void TearDown() override {
        // Leave the process in Chinese, as the other tests expect.
        Translations chinese(nullptr, {});
        chinese.apply();
    }
    QTemporaryDir dir;
    // Two Preferences objects opened on this path share their content through the file, which is
    // how the tests act out a second run.
    QString file() const { return dir.filePath(QStringLiteral("preferences.ini")); }
};

TEST_F(TranslationsChoice, SwitchesTheTextsAndIsRememberedByTheNextRun) {
    auto preferences = std::make_shared<Preferences>(file(), nullptr);
    // German as the system language shows that the default does not follow the system: under
    // "system" the same list would give English, as the table in the next test has it.
    Translations translations(preferences, {QStringLiteral("de-DE")});
    EXPECT_EQ(translations.language(), QStringLiteral("zh_CN")) << "Chinese until chosen";
    translations.apply();
    EXPECT_EQ(QCoreApplication::translate("SettingsPage", "设置"), QStringLiteral("设置"));

    // The spy starts after apply(), so it counts the signals of setLanguage() alone.
    QSignalSpy changes(&translations, &Translations::changed);
    translations.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(QCoreApplication::translate("SettingsPage", "设置"), QStringLiteral("Settings"));
    EXPECT_EQ(QCoreApplication::translate("TrayMenu", "显示窗口"), QStringLiteral("Show window"));
    EXPECT_EQ(RelativeTime::currentLocale(), QStringLiteral("en"));
    EXPECT_EQ(QLocale().language(), QLocale::English);

    // The next run reads the choice back.
    Translations next(std::make_shared<Preferences>(file(), nullptr), {});
    // The first object and its store are still alive here, so the choice must have reached the
    // file during setLanguage() and not on destruction.
    EXPECT_EQ(next.language(), QStringLiteral("en"));
    EXPECT_EQ(next.effective(), QStringLiteral("en"));

    translations.setLanguage(QStringLiteral("zh_CN"));
    EXPECT_EQ(QCoreApplication::translate("SettingsPage", "设置"), QStringLiteral("设置"));
    EXPECT_EQ(RelativeTime::currentLocale(), QStringLiteral("zh_cn"));
    // Something else is no choice.
    translations.setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(translations.language(), QStringLiteral("zh_CN"));
}

TEST_F(TranslationsChoice, FollowingTheSystemTakesItsFirstLanguageTheProgramHas) {
    struct Case {
        QStringList system;
        const char* shown;
    };
    // The first entry that is Chinese or English decides, whatever its region: zh-TW gives zh_CN
    // and en-GB gives en. Entries in other languages are passed over, so de-DE, zh-CN gives zh_CN.
    // A list with neither falls back to English, and an empty list to Chinese.
    const Case cases[] = {
        {{QStringLiteral("zh-Hans-CN")}, "zh_CN"},
        {{QStringLiteral("zh-TW"), QStringLiteral("en-US")}, "zh_CN"},
        {{QStringLiteral("en-GB"), QStringLiteral("zh-CN")}, "en"},
        {{QStringLiteral("de-DE"), QStringLiteral("zh-CN")}, "zh_CN"},
        {{QStringLiteral("de-DE")}, "en"},
        {{}, "zh_CN"},
    };
    for (const Case& c : cases) {
        // The cases share one file, so from the second on "system" is already stored; the result
        // must still come from the list of the case at hand.
        auto preferences = std::make_shared<Preferences>(file(), nullptr);
        Translations translations(preferences, c.system);
        translations.setLanguage(QStringLiteral("system"));
        EXPECT_EQ(translations.effective(), QString::fromLatin1(c.shown))
            << c.system.join(QLatin1Char(',')).toStdString();
    }
}

TEST(Translation, TheCatalogueIsBuiltIntoTheProgram) {
    QTranslator translator;
    // The path is a resource inside the binary. The translator is asked directly and never
    // installed, so the result does not depend on the language the process is in.
    ASSERT_TRUE(translator.load(QStringLiteral(":/i18n/orvane_en.qm")));
    EXPECT_EQ(translator.translate("SettingsPage", "导出诊断信息"),
              QStringLiteral("Export diagnostics"));
}

}  // namespace
