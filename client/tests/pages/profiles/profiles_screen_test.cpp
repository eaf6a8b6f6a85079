// The profiles screen in a window, over the real core: the grid's columns, the add, rename,
// change-source, update and remove flows against the local development service, the spinner of
// an update on its own card, and a picture of the screen.
#include "app/bean/profile_url_bean.h"
#include "app/component/overlay_service.h"
#include "app/pages/profiles/profile_updater.h"
#include "app/pages/profiles/profiles_controller.h"
#include "app/pages/profiles/profiles_page.h"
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
using screentest::LocalService;
using screentest::Screen;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

// The body of every good answer from HeldSubscriptions. Its one group has DIRECT as its only
// member, so the profile is complete without listing a node.
const QByteArray kProfile =
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// Each test gets its own Screen, built in SetUp. `app` is borrowed from that screen and must not
// be used after it is gone. The window is not open yet when a test body starts: a test can first
// fill the store and then call open(), so that the page starts with its cards.
class ProfilesScreen : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_unique<Screen>(screentest::onRunningCore());
        app = screen->get<AppConfig>();
        // Runs the init task to its end, so no test reads the profile list or the profiles
        // directory before the store has loaded.
        runTask(app->init());
    }

    ProfilesPageState* state() {
        return screen->find<ProfilesPageState>(QStringLiteral("pageState"));
    }
    bool open(int width = 900) {
        return screen->open(QStringLiteral("/tab/profiles/"), QStringLiteral("profilesPage"),
                            width);
    }
    // Gives nullptr while no such card is visible. The view follows the store with a delay, so
    // tests wait for a card with spinUntil before they use it.
    QQuickItem* card(const QString& file) {
        const auto cards = screen->findVisible(QStringLiteral("card-") + file);
        return cards.isEmpty() ? nullptr : cards.first();
    }
    // The visible item `name` inside the card of `file`.
    QQuickItem* inCard(const QString& file, const QString& name) {
        // Buttons carry the same object name on every card, so the owner is found by climbing the
        // parents. If the card is not shown, `owner` is null; the climb stops before `p` becomes
        // null, so nothing matches and the result is nullptr, not a button of another card.
        QQuickItem* owner = card(file);
        for (QQuickItem* item : screen->findVisible(name)) {
            for (QQuickItem* p = item; p; p = p->parentItem()) {
                if (p == owner) {
                    return item;
                }
            }
        }
        return nullptr;
    }
    // What is on disk, as opposed to the records in app->profiles(). Tests check both, because a
    // record can be right while a stray file stays behind.
    QStringList files() const {
        return QDir(app->profilesDir()).entryList({QStringLiteral("*.yaml")}, QDir::Files);
    }
    // nullptr for an index out of range as well as for a profile of another kind. The store keeps
    // ownership, so tests call this again for each check and do not hold the pointer across an
    // update.
    const ProfileURL* urlProfile(int index) const {
        return dynamic_cast<const ProfileURL*>(app->profiles().value(index).get());
    }

    std::unique_ptr<Screen> screen;
    AppConfig* app = nullptr;
};

// Subscriptions on a scripted server: "/sub/<n>" answers a valid profile with traffic figures;
// while `hold` is set, answers wait until release().
class HeldSubscriptions {
public:
    // The handler captures `this`, so the object has to stay where it was built while its server
    // runs. A held request is only noted down; its socket stays open and the client keeps waiting.
    HeldSubscriptions() {
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* socket) {
            if (hold) {
                held.append(socket);
                heldTargets.append(r.target);
                return;
            }
            socket->write(answer(r.target));
        });
    }
    // Everything is derived from the number that ends the target. "/sub/1" gives upload 300 and
    // download 300 of 1000, expiring in 30 days; "/sub/3" gives 900 and 900 of 1000 and is the one
    // that expires in 2 days, which the expiry check relies on.
    QByteArray answer(const QByteArray& target) const {
        const int n = target.mid(target.lastIndexOf('/') + 1).toInt();
        const QByteArray info =
            QByteArray("upload=") + QByteArray::number(n * 300) +
            "; download=" + QByteArray::number(n * 300) + "; total=1000; expire=" +
            QByteArray::number(QDateTime::currentSecsSinceEpoch() + 86400 * (n == 3 ? 2 : 30));
        return ScriptedHttpServer::response(
            200, kProfile,
            {{"Subscription-Userinfo", info},
             {"Content-Disposition",
              QByteArray("attachment; filename=\"订阅 ") + QByteArray::number(n) + "\""}});
    }
    // Clears `hold` first, so requests that come later are answered at once, then answers the
    // waiting ones in the order they came.
    void release() {
        hold = false;
        for (int i = 0; i < held.size(); ++i) {
            // The pointer is null if the socket was deleted while it waited; that request is
            // skipped.
            if (held[i]) {
                held[i]->write(answer(heldTargets[i]));
            }
        }
        held.clear();
        heldTargets.clear();
    }

    ScriptedHttpServer server;
    bool hold = false;
    // Entry i belongs to entry i of heldTargets, so the two lists must be filled and cleared
    // together.
    QList<QPointer<QTcpSocket>> held;
    QList<QByteArray> heldTargets;
};

TEST_F(ProfilesScreen, OneColumnBelow460PixelsTwoFromThere) {
    HeldSubscriptions subscriptions;
    ProfileController controller(screen->get<Request>(), app);
    for (int n = 1; n <= 3; ++n) {
        auto profile = std::make_shared<ProfileURL>();
        profile->url = subscriptions.server.url(QStringLiteral("/sub/%1").arg(n));
        runTask(controller.addProfile(profile));
        spin(2ms);
    }
    ASSERT_TRUE(open(460));
    auto* page = screen->find<QQuickItem>(QStringLiteral("profilesPage"));
    struct Row {
        int width;
        int columns;
    };
    // The page opens at 460, drops one pixel below the limit and comes back, so both directions of
    // the switch are covered: the second column has to go and then return.
    for (const Row row : {Row{460, 2}, Row{459, 1}, Row{460, 2}}) {
        screen->resize(row.width, 650);
        EXPECT_EQ(page->width(), row.width);
        EXPECT_EQ(page->property("columns").toInt(), row.columns) << row.width;
        EXPECT_EQ(screen->findVisible(QStringLiteral("profileColumn1")).size(),
                  row.columns == 2 ? 1 : 0)
            << row.width;
        for (const ProfilePtr& profile : app->profiles()) {
            EXPECT_NE(card(profile->file), nullptr) << "every card shows once at " << row.width;
            // Exactly one, because a card left behind in the old column after a relayout would
            // still satisfy the check above.
            EXPECT_EQ(screen->findVisible(QStringLiteral("card-") + profile->file).size(), 1);
        }
    }
}

TEST_F(ProfilesScreen, AddRenameChangeSourceUpdateAndRemoveAgainstTheLocalService) {
    LocalService service;
    ASSERT_FALSE(service.base().isEmpty()) << service.errors().toStdString();
    const QString subscription = service.subscriptionFor(QStringLiteral("cards@example.com"));
    ASSERT_TRUE(open());

    // Add: the sheet's "URL", then the dialog.
    screen->click(screen->find<QQuickItem>(QStringLiteral("addButton")));
    // The sheet's entry does not exist until the sheet has opened, so it is waited for before it
    // is pressed.
    ASSERT_TRUE(spinUntil([&] { return screen->find(QStringLiteral("addUrlEntry")) != nullptr; }));
    Screen::press(screen->find(QStringLiteral("addUrlEntry")));
    // Button 1 confirms and button 0 cancels. The returned text shows which dialog was answered,
    // so a wrong dialog fails here and not in a later wait.
    EXPECT_EQ(screen->answerDialog(1, subscription), QStringLiteral("URL"));
    // Allows for a real download from the service. If it fails, the snack bar texts are printed,
    // as they carry the app's own error.
    ASSERT_TRUE(spinUntil([&] { return app->profiles().size() == 1; }, 20s))
        << screen->snacks().join(QLatin1Char('|')).toStdString();
    // A copy of the file name, which identifies this profile through the rest of the test: rename,
    // change of source and update all have to leave it as it is.
    const QString added = app->profiles()[0]->file;
    EXPECT_FALSE(app->profiles()[0]->name.isEmpty());
    EXPECT_EQ(app->selectedFileText(), added) << "the first profile becomes the active one";
    ASSERT_TRUE(spinUntil([&] { return card(added) != nullptr; }));
    EXPECT_TRUE(card(added)->property("selected").toBool());
    EXPECT_TRUE(card(added)->property("hasUsage").toBool()) << "the service sends its figures";

    // Rename.
    Screen::press(inCard(added, QStringLiteral("editNameButton")));
    EXPECT_EQ(screen->answerDialog(1, QStringLiteral("我的订阅")), QStringLiteral("名称"));
    EXPECT_TRUE(spinUntil([&] { return app->profiles()[0]->name == QStringLiteral("我的订阅"); }));
    // The record has changed by now; this waits for the card to show it. The item is looked up
    // afresh on each pass and may be null while the card is being rebuilt.
    ASSERT_TRUE(spinUntil([&] {
        auto* name = inCard(added, QStringLiteral("cardName"));
        return name && name->property("text").toString() == QStringLiteral("我的订阅");
    }));

    // Change the source: the record only, nothing is fetched.
    const QString changed = subscription + QStringLiteral("&flag=clash");
    Screen::press(inCard(added, QStringLiteral("editSourceButton")));
    EXPECT_EQ(screen->answerDialog(1, changed), QStringLiteral("URL"));
    ASSERT_NE(urlProfile(0), nullptr);
    EXPECT_TRUE(spinUntil([&] { return urlProfile(0)->url == changed; }));
    EXPECT_EQ(app->profiles()[0]->file, added);
    // An empty field cannot be confirmed.
    Screen::press(inCard(added, QStringLiteral("editSourceButton")));
    // An empty text leaves the dialog open and the record untouched, so the dialog has to be
    // cancelled below before the update button can be used.
    screen->answerDialog(1, QString());
    EXPECT_EQ(urlProfile(0)->url, changed);
    screen->answerDialog(0);  // the same dialog, now "取消"

    // Update: downloaded into the same file, still the active one; no second file.
    spin(2ms);
    // File and name are meant to survive the update, so the time is the only sign that it
    // happened. The short spin before this keeps the new time from equalling the old one.
    const QDateTime addedTime = app->profiles()[0]->time;
    Screen::press(inCard(added, QStringLiteral("updateButton")));
    ASSERT_TRUE(spinUntil([&] { return app->profiles()[0]->time != addedTime; }, 20s))
        << screen->snacks().join(QLatin1Char('|')).toStdString();
    const QString updated = app->profiles()[0]->file;
    EXPECT_EQ(updated, added);
    EXPECT_TRUE(spinUntil([&] { return app->profiles()[0]->name == QStringLiteral("我的订阅"); }));
    EXPECT_EQ(app->selectedFileText(), updated);
    // An exact list: a second file left by the download would fail here.
    EXPECT_TRUE(spinUntil([&] { return files() == QStringList{updated}; }));
    ASSERT_TRUE(spinUntil([&] { return card(updated) != nullptr; }));

    // Remove: only the snack bar's action removes it.
    screen->clearSnacks();
    Screen::press(inCard(updated, QStringLiteral("removeButton")));
    ASSERT_TRUE(screen->waitForSnack(QStringLiteral("确定移除？")));
    screen->closeSnack();  // gone unpressed
    // That nothing happens cannot be waited for, so a removal that came late gets some time to
    // show itself before the count is checked.
    spin(100ms);
    EXPECT_EQ(app->profiles().size(), 1);
    Screen::press(inCard(updated, QStringLiteral("removeButton")));
    screen->pressSnackAction();
    // Checked without a wait: the record is gone when the action returns, while the file and the
    // card may follow later.
    EXPECT_TRUE(app->profiles().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return files().isEmpty(); }));
    EXPECT_TRUE(spinUntil([&] { return card(updated) == nullptr; }));
}

// The server answers 200, so the status alone would pass; the import has to be refused for the
// HTML it received. Neither a record nor a file may remain.
TEST_F(ProfilesScreen, AnErrorPageIsNotImported) {
    ScriptedHttpServer server;
    server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        socket->write(
            ScriptedHttpServer::response(200, "<!DOCTYPE html><html><body>请登录</body></html>",
                                         {{"Content-Type", "text/html"}}));
    });
    ASSERT_TRUE(open());
    screen->click(screen->find<QQuickItem>(QStringLiteral("addButton")));
    ASSERT_TRUE(spinUntil([&] { return screen->find(QStringLiteral("addUrlEntry")) != nullptr; }));
    Screen::press(screen->find(QStringLiteral("addUrlEntry")));
    screen->answerDialog(1, server.url(QStringLiteral("/sub")));
    EXPECT_TRUE(
        screen->waitForSnack(QStringLiteral("导入异常: 订阅返回的不是有效配置（收到 HTML 页面）")))
        << screen->snacks().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(app->profiles().isEmpty());
    EXPECT_TRUE(files().isEmpty()) << "the page is not kept";
}

TEST_F(ProfilesScreen, AnUpdateShowsTheSpinnerOnItsOwnCardOnly) {
    HeldSubscriptions subscriptions;
    ProfileController controller(screen->get<Request>(), app);
    for (int n = 1; n <= 4; ++n) {
        auto profile = std::make_shared<ProfileURL>();
        profile->url = subscriptions.server.url(QStringLiteral("/sub/%1").arg(n));
        runTask(controller.addProfile(profile));
        spin(2ms);
    }
    ASSERT_TRUE(open(900));
    const QString second = app->profiles()[1]->file;
    const QString third = app->profiles()[2]->file;

    // A tap makes a card the active one.
    screen->click(card(second));
    ASSERT_TRUE(spinUntil([&] { return app->selectedFileText() == second; }));
    ASSERT_TRUE(spinUntil([&] { return card(second)->property("selected").toBool(); }));

    // Set only after the four adds: with answers held, the runTask calls above would not finish.
    // From here the update stays in flight, so its spinner can be examined for as long as needed.
    subscriptions.hold = true;
    Screen::press(inCard(third, QStringLiteral("updateButton")));
    ASSERT_TRUE(spinUntil([&] { return subscriptions.held.size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return inCard(third, QStringLiteral("cardSpinner")) != nullptr; }));
    // Counted over the whole screen, so a spinner on another card would fail. The updating card
    // also gives up its update and remove buttons, while the other three keep theirs.
    EXPECT_EQ(screen->findVisible(QStringLiteral("cardSpinner")).size(), 1);
    EXPECT_EQ(inCard(third, QStringLiteral("updateButton")), nullptr);
    EXPECT_EQ(inCard(third, QStringLiteral("removeButton")), nullptr);
    for (const ProfilePtr& profile : app->profiles()) {
        if (profile->file != third) {
            EXPECT_NE(inCard(profile->file, QStringLiteral("updateButton")), nullptr);
            EXPECT_NE(inCard(profile->file, QStringLiteral("removeButton")), nullptr);
        }
    }
    EXPECT_TRUE(card(third)->property("expiryLevel").toInt() == 1) << "expires in two days";
    screen->screenshot(QStringLiteral("profiles.png"));

    // Read while the answer is still held, so it is certain to be the time before the update.
    const QDateTime thirdTime = app->profiles()[2]->time;
    subscriptions.release();
    ASSERT_TRUE(spinUntil([&] { return app->profiles()[2]->time != thirdTime; }, 20s));
    const QString renewed = app->profiles()[2]->file;
    EXPECT_EQ(renewed, third);
    ASSERT_TRUE(spinUntil([&] { return card(renewed) != nullptr; }));
    EXPECT_TRUE(screen->findVisible(QStringLiteral("cardSpinner")).isEmpty());
    EXPECT_NE(inCard(renewed, QStringLiteral("updateButton")), nullptr);
    // Updating the third profile must not move the selection away from the second.
    EXPECT_EQ(app->selectedFileText(), second);
}

}  // namespace
