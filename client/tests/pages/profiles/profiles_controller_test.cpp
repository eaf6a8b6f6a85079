// ProfileController: adding, updating, selecting and removing profiles through AppConfig, with
// subscriptions served and the controller answered by one scripted loopback server.
#include "app/pages/profiles/profiles_controller.h"
#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/request.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spin;
using testsupport::spinUntil;
using testsupport::TestContainer;

namespace {

// Drives the controller against a server whose handler chooses the reply by target: a profile for
// /sub, approval for /configs/check and an empty success for everything else. The tests read
// results from AppConfig's list and selection, from the profiles folder, and from the recorded PUT
// requests, which show what the core was told to load. Member order matters: the server comes
// before the container that takes its address, and the stores before the controller that points to
// them.
class Profiles : public ::testing::Test {
protected:
    void SetUp() override {
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* socket) {
            if (r.target.startsWith("/sub")) {
                // Read for every request, so a test can import first and then make the next
                // download fail.
                if (failSubscription) {
                    socket->write(ScriptedHttpServer::response(500, "down"));
                    return;
                }
                socket->write(ScriptedHttpServer::response(
                    200, "proxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\n",
                    {{"Profile-Update-Interval", interval},
                     {"Subscription-Userinfo", "upload=1; download=2; total=10"}}));
            } else if (r.target == "/configs/check") {
                // The core's answer for a profile that loads.
                socket->write(ScriptedHttpServer::response(
                    200, R"({"valid":true,"message":"","proxies":0,"groups":1,"rules":0})"));
            } else {
                // This also answers the PUT that pushedPaths() later finds among the recorded
                // requests.
                socket->write("HTTP/1.1 204 No Content\r\n\r\n");
            }
        });
        runTask(app.init());
        controller.setSnackBar([this](const QString& text) { snackBars.append(text); });
    }

    // The token in the address is a marker: the failure test checks that it does not reach the
    // snack bar.
    std::shared_ptr<ProfileURL> urlProfile(const QString& name = {}) {
        auto p = std::make_shared<ProfileURL>();
        p->url = server.url(QStringLiteral("/sub?token=SECRET-7"));
        p->name = name;
        return p;
    }
    // Paths come in the order of arrival and repeats are kept, so loading the same file twice
    // counts as two.
    QStringList pushedPaths() const {
        QStringList out;
        for (const auto& r : server.requests()) {
            // Matching the prefix lets a query string follow /configs.
            if (r.method == "PUT" && r.target.startsWith("/configs")) {
                out.append(JsonMapping::readText(JsonMapping::parse(r.body).at("path")));
            }
        }
        return out;
    }
    QString profilesDir() const { return app.profilesDir(); }
    // Lists without a name filter, so a leftover download of any suffix shows up in the
    // comparisons.
    QStringList files() const { return QDir(profilesDir()).entryList(QDir::Files); }
    // Profile files are named by the millisecond: keep successive downloads apart.
    static void nextMillisecond() { spin(5ms); }

    QString homeDir() const { return program.homeDir(); }

    ScriptedHttpServer server;
    QByteArray interval = "24";
    bool failSubscription = false;
    // The program's stores, from a container of this test's own.
    TestContainer program{server.address()};
    Request& request = *program.get<Request>();
    AppConfig& app = *program.get<AppConfig>();
    ProfileController controller{&request, &app};
    QStringList snackBars;
};

TEST_F(Profiles, FirstUrlProfileIsSelectedAndPushed) {
    runTask(controller.addProfile(urlProfile()));
    ASSERT_EQ(app.profiles().size(), 1);
    const QString file = app.profiles()[0]->file;
    EXPECT_EQ(app.selectedFile(), file);
    EXPECT_EQ(files(), QStringList{file});
    // The push may reach the server after addProfile has finished, so the test waits for it.
    ASSERT_TRUE(spinUntil([&] { return pushedPaths().size() == 1; }));
    EXPECT_EQ(pushedPaths()[0], profilesDir() + QLatin1Char('/') + file);
}

TEST_F(Profiles, FileProfilesAreCopiedAndFailuresAddNothing) {
    const QString source = homeDir() + QStringLiteral("/picked.yaml");
    QFile picked(source);
    ASSERT_TRUE(picked.open(QIODevice::WriteOnly));
    picked.write("proxy-groups: []\nmode: rule\n");
    picked.close();
    auto profile = std::make_shared<ProfileFile>();
    profile->path = source;
    profile->name = QStringLiteral("picked");
    // Only a URL download creates the profiles folder.
    EXPECT_ANY_THROW(runTask(controller.addProfile(profile)));
    EXPECT_TRUE(app.profiles().isEmpty());

    // With the folder in place the very same profile object is accepted, so the missing folder was
    // the only obstacle.
    QDir().mkpath(profilesDir());
    runTask(controller.addProfile(profile));
    ASSERT_EQ(app.profiles().size(), 1);
    EXPECT_EQ(app.profiles()[0]->name, QStringLiteral("picked"));
    EXPECT_EQ(app.selectedFile(), app.profiles()[0]->file);
    QFile copy(profilesDir() + QLatin1Char('/') + app.profiles()[0]->file);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // The copy has to match byte for byte, so the file is not parsed and written anew on its way
    // in.
    EXPECT_EQ(copy.readAll(), QByteArray("proxy-groups: []\nmode: rule\n"));

    // Here the folder exists and the source does not, and the list must keep its single entry.
    auto missing = std::make_shared<ProfileFile>();
    missing->path = homeDir() + QStringLiteral("/nope.yaml");
    EXPECT_ANY_THROW(runTask(controller.addProfile(missing)));
    EXPECT_EQ(app.profiles().size(), 1);
}

TEST_F(Profiles, UpdatingTheActiveProfileReplacesItsOwnFileAndTheCoreReadsItAgain) {
    runTask(controller.addProfile(urlProfile(QStringLiteral("mine"))));
    const QString old = app.profiles()[0]->file;
    const QDateTime firstTime = app.profiles()[0]->time;
    // Keeps the two download times apart, as the test asks for a strictly later one.
    nextMillisecond();
    // The server now announces 48 hours, yet the record is expected to keep the 24 from the
    // import.
    interval = "48";
    runTask(controller.updateProfile(old));
    ASSERT_EQ(app.profiles().size(), 1);
    const auto* updated = dynamic_cast<const ProfileURL*>(app.profiles()[0].get());
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->file, old) << "the update goes into the profile's own file";
    EXPECT_GT(updated->time, firstTime);
    EXPECT_EQ(updated->name, QStringLiteral("mine"));
    EXPECT_EQ(updated->interval, 24) << "the first interval stays";
    EXPECT_EQ(app.selectedFile(), old);
    // One push belongs to the import and one to the update. The selection's name does not change,
    // so the second push is the sign that the core was told to read the file again.
    ASSERT_TRUE(spinUntil([&] { return pushedPaths().size() == 2; }));
    EXPECT_EQ(pushedPaths()[1], profilesDir() + QLatin1Char('/') + old);
    EXPECT_EQ(files(), QStringList{old}) << "no second file, no waiting download left";
    // value(1) gives an empty string when there is no second message, so the comparison fails
    // instead of reading past the end.
    EXPECT_EQ(snackBars.value(1), QStringLiteral("更新成功（直连下载）"));
}

TEST_F(Profiles, FailedUpdateShowsASnackBarAndChangesNothing) {
    runTask(controller.addProfile(urlProfile()));
    const QString file = app.profiles()[0]->file;
    failSubscription = true;
    nextMillisecond();
    runTask(controller.updateProfile(file));
    // The first message is the import's, the second the failed update's.
    ASSERT_EQ(snackBars.size(), 2);
    EXPECT_EQ(snackBars[0], QStringLiteral("导入成功（直连下载）"));
    // The status names the cause; the subscription's token is never shown.
    EXPECT_EQ(snackBars[1], QStringLiteral("更新异常: 订阅返回的不是有效配置（HTTP 500）"));
    EXPECT_FALSE(snackBars[1].contains(QStringLiteral("SECRET-7")));
    EXPECT_EQ(app.profiles()[0]->file, file);
    EXPECT_EQ(files(), QStringList{file});
    // A file name that no profile has throws, unlike a failed download, which only shows a
    // message.
    EXPECT_ANY_THROW(runTask(controller.updateProfile(QStringLiteral("missing.yaml"))));
}

TEST_F(Profiles, RemovingTheActiveOfThreeSelectsTheFirstRemaining) {
    // The first import becomes the selection and the later ones leave it alone, so the test has to
    // select the second itself before removing it.
    for (int i = 0; i < 3; ++i) {
        runTask(controller.addProfile(urlProfile(QStringLiteral("p%1").arg(i))));
        nextMillisecond();
    }
    const QString first = app.profiles()[0]->file;
    const QString second = app.profiles()[1]->file;
    controller.select(second);
    EXPECT_EQ(app.selectedFile(), second);
    controller.removeProfile(second);
    // The choice falls on the first in the list, not on the neighbour that moves into the gap.
    EXPECT_EQ(app.selectedFile(), first);
    EXPECT_EQ(app.profiles().size(), 2);
    // The record is gone at once, but the file may be deleted later, so the folder is polled.
    ASSERT_TRUE(spinUntil([&] { return files().size() == 2; }));
    EXPECT_FALSE(files().contains(second));
}

TEST_F(Profiles, RemovingTheOnlyProfileUnsetsTheSelectionAndPushesNothing) {
    runTask(controller.addProfile(urlProfile()));
    // Waits for the import's own push, so that the count of one below is settled before the
    // removal.
    ASSERT_TRUE(spinUntil([&] { return pushedPaths().size() == 1; }));
    controller.removeProfile(app.profiles()[0]->file);
    EXPECT_FALSE(app.selectedFile().has_value());
    // Something that must not happen cannot be waited for, so a push gets 200 ms to show itself.
    spin(200ms);
    EXPECT_EQ(pushedPaths().size(), 1);
    EXPECT_TRUE(spinUntil([&] { return files().isEmpty(); }))
        << files().join(QLatin1Char(' ')).toStdString();
}

TEST_F(Profiles, EditReplacesTheRecordInPlace) {
    runTask(controller.addProfile(urlProfile(QStringLiteral("old"))));
    // The list gives out const records, so the edit works on a copy. The copy keeps the original's
    // file name, and only the name shown is changed. The cast must succeed, since its result is
    // dereferenced.
    auto edited =
        std::make_shared<ProfileURL>(*dynamic_cast<const ProfileURL*>(app.profiles()[0].get()));
    edited->name = QStringLiteral("new");
    controller.edit(edited);
    EXPECT_EQ(app.profiles()[0]->name, QStringLiteral("new"));
    EXPECT_EQ(files().size(), 1);
}

TEST_F(Profiles, RemovalNeverDeletesOutsideTheProfilesFolder) {
    const QString outside = homeDir() + QStringLiteral("/keep.yaml");
    QFile keep(outside);
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // Joined to the profiles folder, this name points one level above it.
    controller.removeProfile(QStringLiteral("../keep.yaml"));
    // Deletion may happen after the call returns, so checking at once could miss it.
    spin(100ms);
    EXPECT_TRUE(QFile::exists(outside));
}

TEST_F(Profiles, TheProfilesModuleGivesEveryLookupAControllerThatTellsTheOverlay) {
    Router& router = *program.get<Router>();
    EXPECT_EQ(program.container().get<ProfileController>(), nullptr) << "only on its own route";
    router.navigate(QStringLiteral("/tab/profiles/"));
    // Declared before the controllers it becomes the parent of; as a QObject parent it deletes
    // them when the test ends.
    QObject page;
    auto* first = program.container().get<ProfileController>(&page);
    // Asking again with the same page gives another object, so a controller's state is not shared
    // between lookups.
    auto* second = program.container().get<ProfileController>(&page);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->parent(), &page);

    runTask(first->addProfile(urlProfile()));
    failSubscription = true;
    nextMillisecond();
    runTask(first->updateProfile(app.profiles()[0]->file));
    // Read from the overlay and not from snackBars, because the fixture's callback was set on its
    // own controller and not on this one.
    EXPECT_TRUE(
        program.get<OverlayService>()->lastSnackText().startsWith(QStringLiteral("更新异常: ")))
        << program.get<OverlayService>()->lastSnackText().toStdString();
}

}  // namespace
