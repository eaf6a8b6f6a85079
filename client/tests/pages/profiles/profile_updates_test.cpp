// Scheduled subscription updates on an injected clock, and the check that keeps a working
// profile when its subscription answers with something that is not one, against the real core.
#include "app/component/overlay_service.h"
#include "app/pages/profiles/profile_updater.h"
#include "app/pages/profiles/profiles_controller.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/source/request.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QPointer>

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

// Runs imports and updates against a scripted subscription server and checks the profile file, the
// profile list and the groups the running core reports. `answer` is the shared state: a test sets
// it, the server's handler sends it to whatever request comes, and the controller or the updater
// takes it from there. The group name given here works as a marker, since it appears both in the
// file's bytes and among the core's groups. The scheduled tests add an updater whose time is
// `now`, which must be set before checkNow().
QByteArray profileWithGroup(const QByteArray& group) {
    return "proxy-groups:\n  - {name: " + group +
           ", type: select, proxies: [DIRECT]}\nrules:\n  - MATCH," + group + "\n";
}

// A file that cannot be opened reads as empty, so a profile that disappeared fails the comparison
// with its earlier bytes.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ProfileUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        program = std::make_unique<testsupport::TestContainer>(screentest::onRunningCore());
        app = program->get<AppConfig>();
        request = program->get<Request>();
        runTask(app->init());
        // Overlay messages go to the same list as those of a controller given a callback with
        // setSnackBar. A test that counts them therefore clears the import's own message first, or
        // leaves its controller without that callback.
        QObject::connect(program->get<OverlayService>(), &OverlayService::snackBarRequested,
                         [this](int, const QString& text) { snacks.append(text); });
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* socket) {
            // Counted on arrival, before the hold is considered, so a parked request is included.
            ++requests;
            if (hold) {
                // The reply is not chosen yet: a held socket gets whatever `answer` is when
                // release() runs.
                held.append(socket);
                return;
            }
            socket->write(reply(r));
        });
    }

    QByteArray reply(const RecordedRequest&) const { return answer; }
    // The interval is in hours: "2" makes a profile due 7200 seconds after its download.
    void answerProfile(const QByteArray& group, const QByteArray& interval = "2") {
        answer = ScriptedHttpServer::response(200, profileWithGroup(group),
                                              {{"Profile-Update-Interval", interval}});
    }
    // Clears the flag before writing, so a request that follows from these replies is answered at
    // once instead of being parked. A socket that was deleted in the meantime has turned its
    // QPointer null and is skipped.
    void release() {
        hold = false;
        for (const QPointer<QTcpSocket>& socket : held) {
            if (socket) {
                socket->write(answer);
            }
        }
        held.clear();
    }

    // The address carries the number of profiles so far, /sub/0 and then /sub/1, so successive
    // ones differ. An import that is refused throws out of here before last() is read, which the
    // refusal tests rely on.
    QString addProfile(ProfileController& controller) {
        auto profile = std::make_shared<ProfileURL>();
        profile->url = server.url(QStringLiteral("/sub/%1").arg(app->profiles().size()));
        runTask(controller.addProfile(profile));
        spin(2ms);  // profile files are named by the millisecond
        return app->profiles().last()->file;
    }
    QString pathOf(const QString& file) const {
        return app->profilesDir() + QLatin1Char('/') + file;
    }
    QStringList files() const {
        return QDir(app->profilesDir()).entryList({QStringLiteral("*.yaml")}, QDir::Files);
    }
    // The groups the core runs now.
    QStringList coreGroups() { return runTask(request->getProxies()).proxies.keys(); }
    // Asks the core again and again for up to ten seconds, so a test need not know when the core
    // has finished loading. False means the group did not appear in that time.
    bool coreRuns(const QString& group) {
        return spinUntil([&] { return coreGroups().contains(group); }, 10s);
    }

    std::unique_ptr<testsupport::TestContainer> program;
    AppConfig* app = nullptr;
    Request* request = nullptr;
    ScriptedHttpServer server;
    QByteArray answer;
    bool hold = false;
    int requests = 0;
    QList<QPointer<QTcpSocket>> held;
    QStringList snacks;
};

// --- the check of a downloaded profile ---

struct BadAnswer {
    // Becomes part of the test's name as well as of the group's, so it must be unique and made of
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    QByteArray reply;
    const char* cause;  // the end of the snack bar's text
};

class KeptProfile : public ProfileUpdates, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(KeptProfile, WhenTheSubscriptionAnswersSomethingElse) {
    const BadAnswer& row = GetParam();
    // Each row has a group of its own, such as Keep-html, so a group still loaded from an earlier
    // row cannot satisfy coreRuns().
    const QByteArray group = QByteArray("Keep-") + row.name;
    ProfileController controller(request, app);
    controller.setSnackBar([this](const QString& text) { snacks.append(text); });
    answerProfile(group);
    const QString file = addProfile(controller);
    ASSERT_EQ(app->selectedFileText(), file);
    ASSERT_TRUE(coreRuns(QString::fromUtf8(group)));
    const QByteArray before = readFile(pathOf(file));
    snacks.clear();  // the import's own

    answer = row.reply;
    // A refused update does not throw but reports through the snack bar, while a refused import,
    // further down, throws.
    runTask(controller.updateProfile(file));
    ASSERT_EQ(snacks.size(), 1);
    EXPECT_EQ(snacks[0], QStringLiteral("更新异常: ") + QString::fromUtf8(row.cause));
    ASSERT_EQ(app->profiles().size(), 1);
    EXPECT_EQ(app->profiles()[0]->file, file);
    EXPECT_EQ(app->selectedFileText(), file);
    // Leaves time for file work that may still be pending, so a late leftover would be seen in the
    // listing.
    spin(50ms);
    EXPECT_EQ(files(), QStringList{file}) << "nothing of the answer is kept";
    EXPECT_EQ(readFile(pathOf(file)), before) << "the profile file is byte for byte the same";
    EXPECT_TRUE(coreGroups().contains(QString::fromUtf8(group))) << "the core still runs it";
    // The core's group list only shows what it holds in memory; loading the file again shows that
    // the copy on disk still works.
    EXPECT_TRUE(runTask(request->changeConfig(pathOf(file)))) << "and would load it again";

    // The same answer refuses a new profile too.
    EXPECT_ANY_THROW(addProfile(controller));
    EXPECT_EQ(app->profiles().size(), 1);
    EXPECT_EQ(files(), QStringList{file});
}

// The first 40 bytes end in the middle of a word: 14 for the first line, 11 up to the name, 3 for
// "Cut" and 12 for ", type: sele". The brace is never closed, so this is not valid YAML.
const QByteArray kTruncated = profileWithGroup("Cut").left(40);

// The rows fail in different ways: a page sent with status 200, an error status, a body with
// nothing in it, and valid YAML whose lists are empty. The lambda at the end names each case after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Answers, KeptProfile,
    ::testing::Values(
        BadAnswer{"html",
                  ScriptedHttpServer::response(200,
                                               "<!DOCTYPE html>\n<html><head><title>登录</title>"
                                               "</head><body>请先登录</body></html>",
                                               {{"Content-Type", "text/html"}}),
                  "订阅返回的不是有效配置（收到 HTML 页面）"},
        BadAnswer{"forbidden", ScriptedHttpServer::response(403, "forbidden", {}, "Forbidden"),
                  "订阅返回的不是有效配置（HTTP 403）"},
        BadAnswer{"empty", ScriptedHttpServer::response(200, ""),
                  "订阅返回的不是有效配置（内容为空）"},
        BadAnswer{"noProxies", ScriptedHttpServer::response(200, "proxies: []\nrules: []\n"),
                  "订阅返回的不是有效配置（没有代理或代理组）"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileUpdates, ATruncatedProfileIsRefusedWithTheCoreReason) {
    ProfileController controller(request, app);
    controller.setSnackBar([this](const QString& text) { snacks.append(text); });
    answerProfile("Whole");
    const QString file = addProfile(controller);
    ASSERT_TRUE(coreRuns(QStringLiteral("Whole")));
    const QByteArray before = readFile(pathOf(file));
    snacks.clear();  // the import's own
    answer = ScriptedHttpServer::response(200, kTruncated);
    runTask(controller.updateProfile(file));
    ASSERT_EQ(snacks.size(), 1);
    // Only the beginning is compared, because the rest is the core's own wording of the parse
    // error.
    EXPECT_TRUE(snacks[0].startsWith(QStringLiteral("更新异常: 订阅返回的不是有效配置（")))
        << snacks[0].toStdString();
    EXPECT_EQ(readFile(pathOf(file)), before);
    spin(50ms);
    EXPECT_EQ(files(), QStringList{file});
    EXPECT_TRUE(coreGroups().contains(QStringLiteral("Whole")));
}

TEST_F(ProfileUpdates, AValidUpdateReplacesTheProfileInItsOwnFile) {
    ProfileController controller(request, app);
    answerProfile("Old");
    const QString file = addProfile(controller);
    ASSERT_TRUE(coreRuns(QStringLiteral("Old")));
    // Changes only the group, so the new name in the file and in the core can come from nothing
    // but the update.
    answerProfile("New");
    runTask(controller.updateProfile(file));
    EXPECT_EQ(app->profiles()[0]->file, file);
    EXPECT_EQ(app->selectedFileText(), file);
    EXPECT_EQ(readFile(pathOf(file)), profileWithGroup("New"));
    // Same file name, so no new selection: the core is told to read the file again.
    EXPECT_TRUE(spinUntil([&] { return coreRuns(QStringLiteral("New")); }));
    // Unlike files(), this lists without a name filter, so a leftover download with another suffix
    // would be noticed too.
    EXPECT_EQ(QDir(app->profilesDir()).entryList(QDir::Files), QStringList{file});
}

// --- scheduled updates ---

class Scheduled : public ProfileUpdates {
protected:
    // The base must run first, as it creates the stores handed to the updater.
    void SetUp() override {
        ProfileUpdates::SetUp();
        updater = std::make_unique<ProfileUpdater>(
            request, app, program->get<OverlayService>(),
            std::make_shared<Preferences>(
                QDir(screentest::runningCore().home).filePath(QStringLiteral("preferences.ini")),
                nullptr));
        // The updater asks this lambda for the time, so assigning `now` moves its clock. Download
        // times still come from the real clock, which is why the tests compute `now` from a
        // profile's time or the current one.
        updater->setClock([this] { return now; });
        QObject::connect(updater.get(), &ProfileUpdater::scheduledUpdateFinished,
                         [this](const QString&, bool ok) { finished.append(ok); });
    }
    // `count` is the total since the fixture started, not the number still to come, so a second
    // wait in the same test passes 2.
    bool waitFinished(int count) {
        return spinUntil([&] { return finished.size() >= count; }, 20s);
    }

    std::unique_ptr<ProfileUpdater> updater;
    QDateTime now;
    QList<bool> finished;
};

TEST_F(Scheduled, AProfileIsUpdatedOnceItsIntervalHasPassed) {
    ProfileController controller(request, app);
    answerProfile("Timed", "2");
    const QString file = addProfile(controller);
    const auto* profile = dynamic_cast<const ProfileURL*>(app->profiles()[0].get());
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->interval, 2);
    const QDateTime downloaded = profile->time;
    const int before = requests;

    // One minute short of the two hours: 7140 of 7200 seconds.
    now = downloaded.addSecs(2 * 3600 - 60);
    EXPECT_FALSE(updater->checkNow()) << "not due yet";
    spin(50ms);
    EXPECT_EQ(requests, before);

    // Exactly 7200 seconds after the download already counts as due, so the bound is inclusive.
    now = downloaded.addSecs(2 * 3600);
    EXPECT_TRUE(updater->checkNow());
    // Checked without running the event loop in between, so checkNow() itself has to mark the
    // file.
    EXPECT_TRUE(updater->isUpdating(file)) << "the card shows its spinner";
    ASSERT_TRUE(waitFinished(1));
    EXPECT_TRUE(finished[0]);
    EXPECT_FALSE(updater->isUpdating(file));
    EXPECT_EQ(app->profiles()[0]->file, file);
    EXPECT_GT(app->profiles()[0]->time, downloaded);
    EXPECT_EQ(app->selectedFileText(), file);

    // A profile without an interval is never due; the switch turns the schedule off.
    EXPECT_FALSE(ProfileUpdater::isDue(ProfileURL(), now.addYears(1)));
    updater->setAutoUpdate(false);
    // A day later the renewed profile is long past its two hours. The refusal that follows can
    // therefore come only from the switch, and the same time gives true once it is on again.
    now = now.addDays(1);
    EXPECT_FALSE(updater->checkNow());
    EXPECT_FALSE(updater->autoUpdate());
    updater->setAutoUpdate(true);
    EXPECT_TRUE(updater->checkNow());
    ASSERT_TRUE(waitFinished(2));
}

TEST_F(Scheduled, OneUpdateAtATime) {
    ProfileController controller(request, app);
    answerProfile("First", "1");
    const QString first = addProfile(controller);
    answerProfile("Second", "1");
    const QString second = addProfile(controller);
    // The times are copied now, because the updates change what the list holds.
    const QDateTime firstTime = app->profiles()[0]->time;
    const QDateTime secondTime = app->profiles()[1]->time;
    // Both are due; a renewed one (downloaded now) is not due again at this time.
    now = app->profiles()[1]->time.addSecs(3600);

    // Must be set before the check, or the first update could finish before the test sees it
    // running.
    hold = true;
    const int before = requests;
    ASSERT_TRUE(updater->checkNow());
    EXPECT_FALSE(updater->checkNow()) << "one is running";
    ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
    // Gives a second request, if one were sent, the time to arrive and be counted.
    spin(100ms);
    EXPECT_EQ(requests, before + 1);
    EXPECT_EQ(updater->updatingFiles(), QStringList{first});

    // When it ends, the next due profile follows on its own.
    hold = false;
    // Both profiles receive the answer set last, the one with "Second". That does no harm, since
    // only files, times and counts are compared below.
    release();
    ASSERT_TRUE(waitFinished(2));
    EXPECT_EQ(finished, (QList<bool>{true, true}));
    // Exactly two requests, so the first profile was not fetched again after its renewal.
    EXPECT_EQ(requests, before + 2);
    EXPECT_EQ(app->profiles()[0]->file, first);
    EXPECT_EQ(app->profiles()[1]->file, second);
    EXPECT_GT(app->profiles()[0]->time, firstTime);
    EXPECT_GT(app->profiles()[1]->time, secondTime);
    EXPECT_TRUE(updater->updatingFiles().isEmpty());
}

TEST_F(Scheduled, AFailureKeepsTheProfileAndIsShownOncePerProfile) {
    ProfileController controller(request, app);
    answerProfile("Stays", "1");
    const QString file = addProfile(controller);
    ASSERT_TRUE(coreRuns(QStringLiteral("Stays")));
    const QByteArray before = readFile(pathOf(file));
    answer = ScriptedHttpServer::response(403, "no", {}, "Forbidden");
    // The interval is one hour and the clock stands two hours ahead, so the profile is due.
    now = QDateTime::currentDateTime().addSecs(2 * 3600);

    ASSERT_TRUE(updater->checkNow());
    ASSERT_TRUE(waitFinished(1));
    EXPECT_FALSE(finished[0]);
    EXPECT_FALSE(updater->checkNow()) << "a failed profile waits for a later check";
    // The failed profile still has its old download time and would be due at once. Moving the
    // clock by one check period is what lets it be tried again.
    now = now.addSecs(std::chrono::seconds(ProfileUpdater::kCheckEvery).count());
    ASSERT_TRUE(updater->checkNow());
    ASSERT_TRUE(waitFinished(2));
    EXPECT_FALSE(finished[1]);

    // Two failures but one message. The controller has no snack bar callback here, so the import
    // adds nothing to the list.
    ASSERT_EQ(snacks.size(), 1) << snacks.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(snacks[0].contains(QStringLiteral("HTTP 403"))) << snacks[0].toStdString();
    EXPECT_EQ(app->profiles()[0]->file, file);
    EXPECT_EQ(readFile(pathOf(file)), before);
    spin(50ms);
    EXPECT_EQ(files(), QStringList{file});
    EXPECT_TRUE(coreGroups().contains(QStringLiteral("Stays")));
}

}  // namespace
