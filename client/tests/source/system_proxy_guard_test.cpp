// The system proxy guard over a desktop held in memory and a record file in a temporary home:
// what it puts back, what it leaves alone, and what a later start finds after a crash.
#include "app/source/system_proxy_guard.h"
#include "app/utils/console.h"
#include "memory_system_proxy.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using testsupport::MemorySystemProxy;
using Outcome = SystemProxyGuard::Outcome;

namespace {

struct GuardFixture {
    QTemporaryDir home;
    QString record = home.filePath(QStringLiteral("system_proxy.json"));
    std::shared_ptr<MemorySystemProxy::Desktop> desktop =
        std::make_shared<MemorySystemProxy::Desktop>();
    QStringList console;

    GuardFixture() {
        // The user's own proxy, from before the program ran.
        desktop->settings = {{QStringLiteral("mode"), QStringLiteral("manual")},
                             {QStringLiteral("http"), QStringLiteral("proxy.corp.example:3128")},
                             {QStringLiteral("https"), QString()}};
        setConsoleSink([this](const QString& line) { console << line; });
    }
    ~GuardFixture() { setConsoleSink({}); }

    // A guard as a fresh start of the program makes it, over the same desktop and home.
    std::unique_ptr<SystemProxyGuard> start() {
        return std::make_unique<SystemProxyGuard>(record,
                                                  std::make_unique<MemorySystemProxy>(desktop));
    }
};

const ProxySettings ours{{QStringLiteral("mode"), QStringLiteral("manual")},
                         {QStringLiteral("http"), QStringLiteral("127.0.0.1:7890")},
                         {QStringLiteral("https"), QStringLiteral("127.0.0.1:7890")}};

TEST(SystemProxyGuard, PutsBackWhatWasThereBeforeAndKeepsItOverAPortChange) {
    GuardFixture f;
    const ProxySettings before = f.desktop->settings;
    auto guard = f.start();
    EXPECT_EQ(guard->restore(), Outcome::nothingRecorded);
    EXPECT_TRUE(f.desktop->calls.isEmpty()) << "nothing of ours: nothing is written";

    guard->set(QStringLiteral("127.0.0.1"), 7890);
    EXPECT_EQ(f.desktop->settings, ours);
    EXPECT_TRUE(guard->recorded());
    // Set again at another port: the settings from before the first time stay recorded.
    guard->set(QStringLiteral("127.0.0.1"), 7891);
    EXPECT_EQ(guard->restore(), Outcome::restored);
    EXPECT_EQ(f.desktop->settings, before);
    EXPECT_FALSE(guard->recorded());
}

TEST(SystemProxyGuard, LeavesAProxyThatSomeoneElseSetMeanwhile) {
    GuardFixture f;
    auto guard = f.start();
    guard->set(QStringLiteral("127.0.0.1"), 7890);
    f.desktop->settings[QStringLiteral("http")] = QStringLiteral("other.example:8080");
    f.desktop->calls.clear();
    EXPECT_EQ(guard->restore(), Outcome::leftAlone);
    EXPECT_EQ(f.desktop->settings[QStringLiteral("http")], QStringLiteral("other.example:8080"));
    EXPECT_TRUE(f.desktop->calls.isEmpty());
    EXPECT_FALSE(guard->recorded()) << "the record is dropped";

    // The same found at the next start: said on the console, left alone.
    guard->set(QStringLiteral("127.0.0.1"), 7890);
    f.desktop->settings[QStringLiteral("mode")] = QStringLiteral("none");
    guard.reset();
    EXPECT_EQ(f.start()->recoverAtStart(), Outcome::leftAlone);
    EXPECT_EQ(f.desktop->settings[QStringLiteral("mode")], QStringLiteral("none"));
    EXPECT_TRUE(f.console.contains(QStringLiteral("系统代理已被其他程序更改，保留当前设置")));
}

TEST(SystemProxyGuard, TheNextStartRestoresAfterACrash) {
    GuardFixture f;
    const ProxySettings before = f.desktop->settings;
    f.start()->set(QStringLiteral("127.0.0.1"), 7890);  // the guard dies without restoring
    ASSERT_EQ(f.desktop->settings, ours);
    auto next = f.start();
    EXPECT_EQ(next->recoverAtStart(), Outcome::restored);
    EXPECT_EQ(f.desktop->settings, before);
    EXPECT_TRUE(f.console.contains(QStringLiteral("上次运行未正常退出，已恢复之前的系统代理设置")));
    EXPECT_EQ(next->recoverAtStart(), Outcome::nothingRecorded) << "once only";
}

TEST(SystemProxyGuard, ACrashWhileSettingIsUndoneOnlyWhenTheDesktopChanged) {
    for (const bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        GuardFixture f;
        const ProxySettings before = f.desktop->settings;
        // What the record holds between the first write and the setting: no settings of ours.
        QFile file(f.record);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"before":{"mode":"manual","http":"proxy.corp.example:3128","https":""},
                      "ours":null})");
        file.close();
        if (changed) {
            f.desktop->settings[QStringLiteral("http")] = QStringLiteral("127.0.0.1:7890");
        }
        EXPECT_EQ(f.start()->recoverAtStart(),
                  changed ? Outcome::restored : Outcome::nothingRecorded);
        EXPECT_EQ(f.desktop->settings, before);
        EXPECT_FALSE(QFile::exists(f.record));
    }
}

TEST(SystemProxyGuard, FailuresKeepWhatCanStillBePutBack) {
    GuardFixture f;
    const ProxySettings before = f.desktop->settings;
    auto guard = f.start();
    // Setting fails half way: the desktop gets its settings back, no record stays.
    f.desktop->failSet = true;
    EXPECT_THROW(guard->set(QStringLiteral("127.0.0.1"), 7890), SystemProxyError);
    EXPECT_EQ(f.desktop->settings, before);
    EXPECT_FALSE(guard->recorded());

    // Restoring fails: the record stays for the next try, which succeeds.
    f.desktop->failSet = false;
    guard->set(QStringLiteral("127.0.0.1"), 7890);
    f.desktop->failRestore = true;
    EXPECT_THROW(guard->restore(), SystemProxyError);
    guard->restoreOnExit();  // reported, not thrown
    EXPECT_TRUE(guard->recorded());
    f.desktop->failRestore = false;
    EXPECT_EQ(f.start()->recoverAtStart(), Outcome::restored);
    EXPECT_EQ(f.desktop->settings, before);
}

TEST(SystemProxyGuard, AnUnreadableRecordChangesNothing) {
    for (const QByteArray& text :
         {QByteArray("{not json"), QByteArray("[]"), QByteArray(R"({"before":"x"})"),
          QByteArray(R"({"before":{"mode":1}})"), QByteArray(70 * 1024, ' ')}) {
        SCOPED_TRACE(text.left(20).toStdString());
        GuardFixture f;
        f.desktop->settings = ours;
        QFile file(f.record);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        EXPECT_EQ(f.start()->recoverAtStart(), Outcome::nothingRecorded);
        EXPECT_EQ(f.desktop->settings, ours);
        EXPECT_TRUE(f.desktop->calls.isEmpty());
        EXPECT_FALSE(QFile::exists(f.record));
        ASSERT_FALSE(f.console.isEmpty());
        EXPECT_TRUE(f.console.first().startsWith(QStringLiteral("系统代理记录无法读取")));
    }
}

TEST(SystemProxyGuard, NoRecordMeansNoProxyIsSetWhenTheHomeCannotBeWritten) {
    GuardFixture f;
    const ProxySettings before = f.desktop->settings;
    // A folder where the record file should be: it cannot be written.
    ASSERT_TRUE(QDir(f.home.path()).mkpath(QStringLiteral("system_proxy.json")));
    EXPECT_THROW(f.start()->set(QStringLiteral("127.0.0.1"), 7890), SystemProxyError);
    EXPECT_EQ(f.desktop->settings, before);
    EXPECT_TRUE(f.desktop->calls.isEmpty());
}

}  // namespace
