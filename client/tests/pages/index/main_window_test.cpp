// The signed-in main window without a window: the automatic import of the user's subscription and
// the clean-up of stale copies, install links, the update notice, the tray menu and its actions,
// and the side menu's speed and history. Against a scripted account service on loopback that
// also serves the subscription download.
#include "../../source/account/account_fixture.h"
#include "../../source/account/console_capture.h"
#include "app/bean/cloud_config_bean.h"
#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/component/drawer_component.h"
#include "app/component/overlay_service.h"
#include "app/component/system_tray.h"
#include "app/component/url_launcher.h"
#include "app/component/window_manager.h"
#include "app/exceptions/message_exception.h"
#include "app/pages/index/index_desktop_page.h"
#include "app/pages/index/subscription_import.h"
#include "app/pages/index/tray_controller.h"
#include "app/pages/index/update_check.h"
#include "app/pages/router.h"
#include "app/platform/system_proxy.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/startup_settings.h"
#include "memory_system_proxy.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <chrono>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The fake server sends these bytes for every successful download, and a test compares the saved
// file with them byte for byte. The five-starts test also fills its leftover files with them.
const QByteArray kProfileYaml = "proxies: []\nrules:\n  - MATCH,DIRECT\n";

// The subscription answer with `data` fields replaced or removed (null removes).
QByteArray subscribeAnswer(const JsonObject& changes, const QString& subscribeUrl) {
    // The stock answer is parsed with a placeholder address, which is overwritten two lines below,
    // so the address a test passes is the one the account reports.
    Json body = JsonMapping::parse(subscribeBody(QStringLiteral("http://unused/")));
    JsonObject& data = body.get_object()["data"].get_object();
    data["subscribe_url"] = subscribeUrl.toStdString();
    // The changes go in after the address, so an entry named "subscribe_url" would win over the
    // parameter. Null erases the field instead of storing a JSON null: {"plan", nullptr} yields an
    // answer that has no "plan" at all.
    for (const auto& [key, value] : changes) {
        if (value.is_null()) {
            data.erase(key);
        } else {
            data[key] = value;
        }
    }
    return JsonMapping::dumpCompact(body);
}

// Joins a signed-in account to a SubscriptionImport with no window and no core. The scripted
// server plays both the account service and the subscription host, the overlay's signals are
// recorded instead of drawn, and dialogs are answered automatically. A test sets the answers
// first, runs one import to its end with runTask, then reads the recorded snack bars, dialogs and
// downloads. These records only grow, so a test clears them itself or takes a new fixture for each
// case.
struct MainWindowFixture : AccountFixture {
    AppConfig* app = nullptr;
    OverlayService* overlay = nullptr;
    SubscriptionImport* import = nullptr;
    QStringList snacks;
    // Counts requests for the subscription, including those answered with 500, so a failed import
    // still shows 1 here.
    int downloads = 0;
    bool downloadFails = false;
    // Answers each dialog as it opens: the index of the button to press.
    int dialogAnswer = -1;
    QList<QVariantMap> dialogs;

    MainWindowFixture() {
        app = program->get<AppConfig>();
        // Downloads land below the fixture's own directory, where tests can read them back or
        // check that they are gone.
        app->setProfilesDir(dir.filePath(QStringLiteral("profiles")));
        overlay = program->get<OverlayService>();
        QObject::connect(overlay, &OverlayService::snackBarRequested, overlay,
                         [this](int, const QString& text) { snacks << text; });
        QObject::connect(overlay, &OverlayService::dialogRequested, overlay,
                         [this](int id, const QVariantMap& spec) {
                             dialogs << spec;
                             // The answer is posted to the event loop instead of being given
                             // inside the signal, so the code that asked for the dialog gets
                             // control back before dialogFinished runs. dialogAnswer is read only
                             // at that moment, and every dialog of a test gets the same button
                             // until the test changes it.
                             QTimer::singleShot(0, overlay, [this, id] {
                                 overlay->dialogFinished(id, dialogAnswer, QString());
                             });
                         });
        // The prefix test on "/sub" is needed because the target carries the query "?token=abc".
        // The login and subscribe scripts are looked up at each request, so signInWith can replace
        // them later without installing a new handler. A test that calls setHandler again loses
        // all of these routes.
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* s) {
            if (r.target.startsWith("/sub")) {
                ++downloads;
                s->write(downloadFails
                             ? ScriptedHttpServer::response(500, "down")
                             : ScriptedHttpServer::response(
                                   200, kProfileYaml,
                                   {{"subscription-userinfo", "upload=1; download=2; total=30"}}));
            } else if (r.target == "/api/v1/passport/auth/login") {
                login(r, s);
            } else if (r.target == "/api/v1/user/getSubscribe") {
                subscribe(r, s);
            } else {
                s->write(jsonResponse(404, "{\"message\":\"not found\"}"));
            }
        });
        import = new SubscriptionImport(app, request, auth, overlay, app);
        // No core runs here: the check of a downloaded file is the test's.
        import->setProfileCheck([this](QString path) -> QCoro::Task<> {
            checked << path;
        // The path is recorded before the refusal, so a test can still find out which file was
        // downloaded and check that it was removed. The exception leaves through the awaited task,
        // and its text is what the snack bar shows after the prefix.
        if (refuseProfiles) {
            throw MessageException(QStringLiteral("订阅返回的不是有效配置（没有代理或代理组）"));
        }
        // This statement also makes the lambda a coroutine. Without any co_ keyword it would be an
        // ordinary function that ends without returning its Task.
        co_return;
    });
}

// Paths handed to the profile check, in order, whether the check passed or refused them.
QStringList checked;
bool refuseProfiles = false;

QString subUrl() const {
    return server.url(QStringLiteral("/sub?token=abc"));
}

// Signs in and fetches a subscription whose data has `changes` (see subscribeAnswer).
void signInWith(const JsonObject& changes, const QString& subscribeUrl) {
    const QByteArray answer = subscribeAnswer(changes, subscribeUrl);
    // The answer is captured by value because the script stays installed after this function
    // returns and may be asked again by a later fetch.
    subscribe = [answer](const RecordedRequest&, QTcpSocket* s) {
        s->write(jsonResponse(200, answer));
    };
    runTask(auth->login(QStringLiteral("user@example.com"), kPassword));
    // "no-fetch" is a marker for this helper, not a field of the account service. It leaves the
    // user signed in with no subscription data, the state of the first clean-up case.
    if (!changes.contains("no-fetch")) {
        runTask(auth->fetchSubscribeInfo());
    }
}

// Replaces the whole list in one store change. Without `selected` the change does not mention the
// selection, so the store keeps the one it has; nullopt does not clear it.
void setProfiles(const ProfileList& list, std::optional<QString> selected = std::nullopt) {
    LumoraConfigChanges changes;
    changes.profiles = list;
    if (selected) {
        changes.selectedFile = selected;
    }
    app->setState(changes);
}

// Names in list order. Tests compare the whole list, so a profile that moved fails them just as a
// missing one does.
QStringList names() const {
    QStringList out;
    for (const ProfilePtr& p : app->profiles()) {
        out << p->name;
    }
    return out;
}
};  // namespace

// `file` is a bare name inside the profiles directory, the same form that selectedFile uses, so
// the two can be compared directly.
ProfilePtr urlProfile(const QString& file, const QString& name, const QString& url) {
    return std::make_shared<ProfileURL>(ProfileURL::defaultBean(file, name, QDateTime(), url));
}

ProfilePtr fileProfile(const QString& file, const QString& name) {
    return std::make_shared<ProfileFile>(ProfileFile::defaultBean(file, name, QDateTime()));
}

// --- automatic import ---

TEST(AutoImport, WithoutUsableSubscriptionCleansUpStaleUserCopies) {
    // Each row stops the import at a different check before any download, and all of them must end
    // in the same clean-up. `line` is the console message that tells which check stopped it.
    struct Case {
        const char* what;
        JsonObject changes;
        QString url;  // "" = empty address; "%sub" = the server's
        const char* line;
    };
    const Case cases[] = {
        {"no subscription data",
         {{"no-fetch", true}},
         QStringLiteral("%sub"),
         "用户订阅数据不存在，清理旧订阅配置项"},
        {"no plan",
         {{"plan", nullptr}},
         QStringLiteral("%sub"),
         "用户订阅套餐不存在，清理旧订阅配置项"},
        {"empty address", {}, QString(), "用户订阅地址不存在或为空，清理旧订阅配置项"},
        {"another scheme",
         {},
         QStringLiteral("ftp://h/sub"),
         "订阅地址格式无效，清理旧订阅配置项: ftp://h/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row, because snack bars, downloads and the sign-in would
        // otherwise carry over to the next one.
        MainWindowFixture f;
        // The placeholder is resolved only here, since the server's address is not known until the
        // fixture exists.
        f.signInWith(c.changes, c.url == QLatin1String("%sub") ? f.subUrl() : c.url);
        // Profiles 1 and 2 are stale by their fixed names, 3 only by carrying the plan's name. 4
        // is a subscription of another origin. 5 has the same name as 1 but is a local file, and
        // it must stay: the name alone does not condemn a profile.
        f.setProfiles({urlProfile(QStringLiteral("1.yaml"), QStringLiteral("用户订阅配置"),
                                  QStringLiteral("http://a/1")),
                       urlProfile(QStringLiteral("2.yaml"), QStringLiteral("我的用户订阅"),
                                  QStringLiteral("http://a/2")),
                       urlProfile(QStringLiteral("3.yaml"), QStringLiteral("标准套餐"),
                                  QStringLiteral("http://a/3")),
                       urlProfile(QStringLiteral("4.yaml"), QStringLiteral("机场"),
                                  QStringLiteral("http://a/4")),
                       fileProfile(QStringLiteral("5.yaml"), QStringLiteral("用户订阅配置"))});
        ConsoleCapture console;
        runTask(f.import->_autoAddSubscribeIfAvailable());
        EXPECT_GE(console.find(QString::fromUtf8(c.line)), 0) << console.text().toStdString();
        // The plan's name counts only while there is a plan.
        QStringList expected{QStringLiteral("机场"), QStringLiteral("用户订阅配置")};
        // With the empty and the ftp address the plan is still known, so 3.yaml goes and two names
        // remain. With no data or no plan nothing links 3.yaml to the user, so it stays, in front
        // because it stood before 4.yaml in the list.
        const bool planKnown = f.auth->subscribeData() && f.auth->subscribeData()->plan;
        if (!planKnown) {
            expected.prepend(QStringLiteral("标准套餐"));
        }
        EXPECT_EQ(f.names(), expected);
        EXPECT_EQ(f.snacks, QStringList{QStringLiteral("已清理旧的用户订阅配置")});
        EXPECT_EQ(f.downloads, 0);
        EXPECT_GE(console.find(QStringLiteral("清理旧用户订阅配置: 用户订阅配置 (http://a/1)")), 0);
    }
}

TEST(AutoImport, CleanUpWithNothingStaleChangesAndShowsNothing) {
    MainWindowFixture f;
    f.setProfiles({urlProfile(QStringLiteral("4.yaml"), QStringLiteral("机场"),
                              QStringLiteral("http://a/4"))});
    int changes = 0;
    // Connected after setProfiles, so the test's own change is not counted and anything above 0
    // comes from the clean-up.
    QObject::connect(f.app, &AppConfigBase::lumoraChanged, f.app, [&] { ++changes; });
    f.import->_clearOldUserSubscriptions();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(f.snacks.isEmpty());
}

TEST(AutoImport, DownloadsSelectsAndReplacesACopyWithThePlansNameAndAnotherAddress) {
    MainWindowFixture f;
    f.signInWith({}, f.subUrl());
    // old.yaml has the plan's name but not the account's address, so it is replaced. mine.yaml is
    // a local file and stays in the list, although it loses the selection to the imported profile.
    f.setProfiles({urlProfile(QStringLiteral("old.yaml"), QStringLiteral("标准套餐"),
                              QStringLiteral("http://old/sub")),
                   fileProfile(QStringLiteral("mine.yaml"), QStringLiteral("我的"))},
                  QStringLiteral("mine.yaml"));
    ConsoleCapture console;
    runTask(f.import->_autoAddSubscribeIfAvailable());
    EXPECT_GE(console.find(QStringLiteral("删除不匹配的旧用户订阅配置: 标准套餐 (http://old/sub)")),
              0)
        << console.text().toStdString();
    EXPECT_EQ(f.downloads, 1);
    // Two again: one of the two was deleted and the download was appended, which is why the new
    // profile is looked for at the end.
    ASSERT_EQ(f.app->profiles().size(), 2);
    // The list holds pointers to the common base. The cast gives null for a local file, and the
    // ASSERT below stops the test before the pointer is used.
    const auto* added = dynamic_cast<const ProfileURL*>(f.app->profiles().last().get());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, QStringLiteral("标准套餐"));
    EXPECT_EQ(added->url, f.subUrl());
    EXPECT_FALSE(added->showEditName);
    EXPECT_FALSE(added->showEditSource);
    EXPECT_EQ(f.app->selectedFile(), added->file);
    // The profile stores only the file's name, so it has to be joined to the profiles directory
    // before opening.
    QFile file(QDir(f.app->profilesDir()).filePath(added->file));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), kProfileYaml);
    EXPECT_EQ(f.snacks, QStringList{QStringLiteral("自动导入用户订阅成功并已激活（直连下载）")});
    // The busy state must be released when the import ends, on success as well as after the
    // failures tested below.
    EXPECT_FALSE(f.overlay->busy());
}

TEST(AutoImport, AnAddressAlreadyPresentIsSelectedWithoutDownloading) {
    MainWindowFixture f;
    f.signInWith({}, f.subUrl());
    // The second profile has the account's address under a different name: the match goes by
    // address alone, so renaming a profile does not cause a second download.
    f.setProfiles(
        {fileProfile(QStringLiteral("mine.yaml"), QStringLiteral("我的")),
         urlProfile(QStringLiteral("user.yaml"), QStringLiteral("改过的名字"), f.subUrl())},
        QStringLiteral("mine.yaml"));
    runTask(f.import->_autoAddSubscribeIfAvailable());
    EXPECT_EQ(f.downloads, 0);
    EXPECT_EQ(f.app->selectedFile(), QStringLiteral("user.yaml"));
    ASSERT_EQ(f.app->profiles().size(), 2);
    // The copy that was already there is brought in line with a fresh import: both edit flags are
    // switched off on it too.
    EXPECT_FALSE(f.app->profiles()[1]->showEditName);
    EXPECT_FALSE(f.app->profiles()[1]->showEditSource);
    EXPECT_EQ(f.snacks, QStringList{QStringLiteral("用户订阅已存在并已激活")});
}

TEST(AutoImport, AFailedDownloadKeepsTheListAndSaysWhy) {
    MainWindowFixture f;
    f.signInWith({}, f.subUrl());
    f.downloadFails = true;
    f.setProfiles({fileProfile(QStringLiteral("mine.yaml"), QStringLiteral("我的"))},
                  QStringLiteral("mine.yaml"));
    runTask(f.import->_autoAddSubscribeIfAvailable());
    // The 500 answer is counted once: the import gives up after one attempt and does not ask
    // again.
    EXPECT_EQ(f.downloads, 1);
    EXPECT_EQ(f.names(), QStringList{QStringLiteral("我的")});
    EXPECT_EQ(f.app->selectedFile(), QStringLiteral("mine.yaml"));
    ASSERT_EQ(f.snacks.size(), 1);
    // Only the prefix is compared, because what follows is the text of the download error.
    EXPECT_TRUE(f.snacks[0].startsWith(QStringLiteral("自动导入用户订阅异常: ")))
        << f.snacks[0].toStdString();
    EXPECT_FALSE(f.overlay->busy());
}

TEST(AutoImport, AProfileThatFailsTheCheckIsNotAddedAndItsFileIsRemoved) {
    MainWindowFixture f;
    f.signInWith({}, f.subUrl());
    f.refuseProfiles = true;
    runTask(f.import->_autoAddSubscribeIfAvailable());
    // Exactly one file must have reached the check, and the ASSERT also guards the index below.
    // The file existed as a finished download at that point, so its absence afterwards shows that
    // the refusal removed it.
    ASSERT_EQ(f.checked.size(), 1);
    EXPECT_FALSE(QFile::exists(f.checked[0]));
    EXPECT_TRUE(f.app->profiles().isEmpty());
    EXPECT_FALSE(f.app->selectedFile().has_value());
    EXPECT_EQ(f.snacks, QStringList{QStringLiteral(
                            "自动导入用户订阅异常: 订阅返回的不是有效配置（没有代理或代理组）")});
}

// Every start begins with an empty list and imports the user's subscription again: into the file
// the last run kept for it, not one more file per start. Files earlier versions left behind go at
// the first start; what this program never made stays.
TEST(AutoImport, FiveStartsKeepOneFilePerRecordedProfile) {
    MainWindowFixture f;
    f.signInWith({}, f.subUrl());  // stores the sign-in and the subscription record
    // A directory apart from the fixture's own profiles directory, so that only the programs
    // started in the loop below work in it.
    const QString home = f.dir.filePath(QStringLiteral("home"));
    const QDir profiles(home + QStringLiteral("/profiles"));
    // mkpath creates the missing parents as well, so this one call makes home, home/profiles and
    // home/profiles/folder.
    profiles.mkpath(QStringLiteral("folder"));
    // ASSERT_TRUE returns from the enclosing function, which must return void. Here it leaves only
    // the lambda, so a file that cannot be created marks the test as failed but does not stop it.
    const auto touch = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kProfileYaml);
    };
    // What an earlier version left: the recorded profile, and a file for each earlier start.
    const QString recorded = QStringLiteral("1690000000009.yaml");
    // Makes 1690000000001.yaml to 1690000000005.yaml, none of which is named in the saved
    // settings.
    for (int i = 1; i <= 5; ++i) {
        touch(profiles.filePath(QStringLiteral("169000000000%1.yaml").arg(i)));
    }
    touch(profiles.filePath(recorded));
    // Names that go on after ".yaml" are leftovers too. They are not equal to any recorded file,
    // and the listing at the end of each start must no longer show them.
    touch(profiles.filePath(QStringLiteral("1690000000012.yaml.download")));
    touch(profiles.filePath(QStringLiteral("1690000000013.yaml.AbC123")));
    LumoraConfig before = LumoraConfig::defaultConfig();
    before.profiles = {urlProfile(recorded, QStringLiteral("标准套餐"), f.subUrl())};
    before.selectedFile = recorded;
    // The settings must be on disk before the first start: the profile list begins empty, so this
    // record is the only place from which the import can learn the file name to use again.
    ASSERT_TRUE(before.saveFile(home + QStringLiteral("/lumora.json")));
    // Never this program's to remove.
    const QStringList others{profiles.filePath(QStringLiteral("notes.yaml")),
                             profiles.filePath(QStringLiteral("folder/1690000000010.yaml")),
                             home + QStringLiteral("/1690000000011.yaml")};
    // Each of these misses one condition for removal: the first has no numeric name, the second
    // lies in a subfolder, the third lies beside the profiles directory instead of in it.
    for (const QString& path : others) {
        touch(path);
    }

    // Each pass builds a whole new program over the same home directory, preferences and server.
    // Whatever one start hands to the next must therefore have gone through the files or the
    // preferences, as with real restarts.
    for (int start = 1; start <= 5; ++start) {
        SCOPED_TRACE(start);
        TestContainer::Options options;
        options.controllerAddress = f.server.address();
        options.homeDir = home;
        options.preferences = f.preferences;
        TestContainer program(std::move(options));
        auto* app = program.get<AppConfig>();
        // The settings are written only after this delay, so a short one keeps the wait further
        // down short.
        app->setSaveDelay(10ms);
        runTask(app->init());
        ASSERT_TRUE(app->profiles().isEmpty()) << "the list starts empty";
        auto* auth = program.get<AuthManager>();
        // Restores the sign-in and the subscription record from the shared preferences. No login
        // takes place in the loop, so the ASSERT below shows that the record survived the restart.
        runTask(auth->loadLoginState());
        ASSERT_NE(auth->subscribeData(), nullptr);
        // The overlay is null here: the import has to work without anything to show its snack bars
        // on.
        SubscriptionImport import(app, program.get<Request>(), auth, nullptr);
        import.setProfileCheck([](QString) -> QCoro::Task<> { co_return;
    });
    runTask(import._autoAddSubscribeIfAvailable());
    ASSERT_EQ(app->profiles().size(), 1);
    EXPECT_EQ(app->profiles()[0]->file, recorded) << "downloaded into its own file again";
    EXPECT_EQ(app->selectedFile(), recorded);
    const QString settings = home + QStringLiteral("/lumora.json");
    // From the second start on, the settings already hold one profile with this file name, written
    // by the start before. Only the equal time proves that this start's save has arrived; checking
    // the size alone would pass too early and end the program before its write.
    ASSERT_TRUE(spinUntil([&] {
        const auto stored = LumoraConfig::storedProfiles(settings);
        return stored && stored->size() == 1 && (*stored)[0]->time == app->profiles()[0]->time;
    }));
    const auto stored = LumoraConfig::storedProfiles(settings);
    QStringList recordedFiles;
    for (const ProfilePtr& profile : *stored) {
        recordedFiles << profile->file;
    }
    // Hidden files are included so that a leftover starting with a dot would be noticed. The
    // listing does not go into "folder", whose file is checked after the loop.
    QStringList files = profiles.entryList(QDir::Files | QDir::Hidden);
    files.removeAll(QStringLiteral("notes.yaml"));  // the user's own
    EXPECT_EQ(files, recordedFiles);
}
// One download for each of the five starts: keeping the file name does not mean that the old
// content is used instead of a new download.
EXPECT_EQ(f.downloads, 5);
for (const QString& path : others) {
    EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}
}

// --- install links ---

TEST(InstallLink, ParsesAsTheWholeDecodedLink) {
    struct Case {
        const char* link;
        bool ours;
        const char* url;
        const char* name;
    };
    // In the first row decoding turns "%26b%3D2" into "&b=2", which then reads as a parameter "b"
    // of the link, so the address ends at "a=1" while the name after it is still found. A link
    // without "url" is still recognised and gets an empty address; refusing it is left to
    // importLink.
    const Case cases[] = {
        // The value's own query ends at its first "&": the rest belongs to the link.
        {"clash://install-config?url=https%3A%2F%2Fh.example%2Fsub%3Fa%3D1%26b%3D2&name=%E6%88%91",
         true, "https://h.example/sub?a=1", "我"},
        {"clash://install-config?url=http://h/s", true, "http://h/s", ""},
        {"clash://install-config?url=http%3A%2F%2F127.0.0.1%3A18080%2Fa%2Fsubscribe%3Ftoken%3Dab"
         "%26via%3Dlink&name=%E9%93%BE",
         true, "http://127.0.0.1:18080/a/subscribe?token=ab", "链"},
        {"clash://install-config?name=x", true, "", "x"},
        {"clash://other?url=http://h/s", false, "", ""},
        {"clash://", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto parsed = SubscriptionImport::parseInstallLink(QString::fromUtf8(c.link));
        ASSERT_EQ(parsed.has_value(), c.ours) << c.link;
        if (parsed) {
            EXPECT_EQ(parsed->url, QString::fromUtf8(c.url)) << c.link;
            EXPECT_EQ(parsed->name, QString::fromUtf8(c.name)) << c.link;
        }
    }
}

TEST(InstallLink, ImportsOnlyAfterTheUserAgreesAndOnlyWebAddresses) {
    MainWindowFixture f;
    // The encoding is undone when the link is parsed. The address survives whole because its query
    // has a single parameter and therefore no "&" to be cut at.
    const QString link = QStringLiteral("clash://install-config?url=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(f.subUrl())) +
                         QStringLiteral("&name=%E6%9C%BA%E5%9C%BA");
    // Cancelled: nothing fetched, nothing added.
    f.dialogAnswer = 0;
    EXPECT_FALSE(runTask(f.import->importLink(link)));
    ASSERT_EQ(f.dialogs.size(), 1);
    EXPECT_EQ(f.dialogs[0].value(QStringLiteral("title")).toString(), QStringLiteral("导入订阅"));
    // The question must show both the name the link claims and the host that would be contacted,
    // since the name can be anything the link's maker chose.
    const QString text = f.dialogs[0].value(QStringLiteral("text")).toString();
    EXPECT_TRUE(text.contains(QStringLiteral("机场"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.1"))) << text.toStdString();
    EXPECT_EQ(f.downloads, 0);
    EXPECT_TRUE(f.app->profiles().isEmpty());

    // Agreed: downloaded and appended, not selected.
    f.dialogAnswer = 1;
    EXPECT_TRUE(runTask(f.import->importLink(link)));
    EXPECT_EQ(f.downloads, 1);
    EXPECT_EQ(f.names(), QStringList{QStringLiteral("机场")});
    EXPECT_EQ(f.snacks.last(), QStringLiteral("导入成功（直连下载）"));
    EXPECT_FALSE(f.overlay->busy());

    // No "url", another scheme, no host: refused before any dialog or fetch.
    for (const char* bad :
         {"clash://install-config?name=x", "clash://install-config?url=file:///etc/passwd",
          "clash://install-config?url=ftp://h/s", "clash://install-config?url=http://"}) {
        // Cleared for each link, so the comparison below demands exactly one message per refusal.
        f.snacks.clear();
        EXPECT_FALSE(runTask(f.import->importLink(QString::fromUtf8(bad)))) << bad;
        EXPECT_EQ(f.snacks, QStringList{QStringLiteral("导入订阅链接有误")}) << bad;
    }
    // Another host: ignored without a word.
    f.snacks.clear();
    EXPECT_FALSE(runTask(f.import->importLink(QStringLiteral("clash://other?url=http://h/s"))));
    EXPECT_TRUE(f.snacks.isEmpty());
    // Still the two dialogs of the cancelled and the agreed import: neither the refused links nor
    // the ignored one opened another, and none of them reached the server.
    EXPECT_EQ(f.dialogs.size(), 2);
    EXPECT_EQ(f.downloads, 1);

    // A failed download says so.
    f.downloadFails = true;
    // dialogAnswer is still 1, so this import is agreed to and fails only at the server's 500. The
    // one profile left is that of the earlier success.
    EXPECT_FALSE(runTask(f.import->importLink(link)));
    EXPECT_TRUE(f.snacks.last().startsWith(QStringLiteral("导入异常: ")));
    EXPECT_EQ(f.app->profiles().size(), 1);
}

// A refused profile reads as on the profiles screen: the prefix and the message itself, never
// the message's log form ("Exception: ...").
TEST(InstallLink, AFailureShowsTheMessageAsTheProfilesScreenDoes) {
    MainWindowFixture f;
    f.refuseProfiles = true;
    f.dialogAnswer = 1;
    const QString link = QStringLiteral("clash://install-config?url=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(f.subUrl()));
    // Nobody is signed in yet: importing from a link does not depend on an account.
    EXPECT_FALSE(runTask(f.import->importLink(link)));
    EXPECT_EQ(f.snacks.last(),
              QStringLiteral("导入异常: 订阅返回的不是有效配置（没有代理或代理组）"));

    // The same refusal now comes through the automatic import, which needs the sign-in. Only the
    // prefix may differ between the two messages.
    f.signInWith({}, f.subUrl());
    runTask(f.import->_autoAddSubscribeIfAvailable());
    EXPECT_EQ(f.snacks.last(),
              QStringLiteral("自动导入用户订阅异常: 订阅返回的不是有效配置（没有代理或代理组）"));
    EXPECT_TRUE(f.app->profiles().isEmpty());
}

// --- update notice ---

class RecordingLauncher : public UrlLauncher {
public:
    using UrlLauncher::UrlLauncher;
    // Records the address instead of starting a browser and reports success, so the check goes on
    // to the download tip.
    bool open(const QUrl& url) override {
        opened << url;
        return true;
    }
    QList<QUrl> opened;
};

// Each row travels the real path: it is put into a cloud document, fetched and decoded by the
// cloud configuration, then judged by UpdateCheck. The outcome is read from the console line, the
// dialogs and the recorded launches.
TEST(UpdateCheck, OffersOnlyANewerVersionAndOpensOnlyWebAddresses) {
    struct Case {
        const char* version;
        const char* url;
        int answer;  // button pressed in the notice
        const char* line;
        int dialogs;  // notice and download tip
        int opened;
        const char* snack;
    };
    // "v1.0.0" counts as equal to the program's own 1.0.0, so a leading "v" does not make a
    // version newer. For 1.0.1, button 0 ends after the notice (one dialog, nothing opened), while
    // button 1 opens the address and brings up the download tip as the second dialog.
    const Case cases[] = {
        {"XX", "https://h/dl", 1, "云端配置中没有有效的更新信息", 0, 0, nullptr},
        {"", "https://h/dl", 1, "云端配置中没有有效的更新信息", 0, 0, nullptr},
        {"9.0.0", "", 1, "云端配置中没有有效的更新信息", 0, 0, nullptr},
        {"v1.0.0", "https://h/dl", 1, "当前版本已是最新: 1.0.0", 0, 0, nullptr},
        {"1.0.1", "https://h/dl", 0, "检测到新版本: 1.0.1 (当前版本: 1.0.0)", 1, 0, nullptr},
        {"1.0.1", "https://h/dl", 1, "检测到新版本: 1.0.1 (当前版本: 1.0.0)", 2, 1, nullptr},
        // Such a document is refused whole: no update information, nothing to open.
        {"1.0.1", "file:///tmp/x.exe", 1, "云端配置中没有有效的更新信息", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.url);
        MainWindowFixture f;
        f.dialogAnswer = c.answer;
        RecordingLauncher launcher;
        JsonObject document = JsonMapping::parse(cloudDocument(f.apiBase())).get_object();
        document["updateVersion"] = c.version;
        document["updateURL"] = c.url;
        const QByteArray cloud = JsonMapping::dumpCompact(document);
        // Takes the place of the fixture's routes: from here on every request gets the cloud
        // document. The lambda holds its own copy of it.
        f.server.setHandler(
            [cloud](const RecordedRequest&, QTcpSocket* s) { s->write(jsonResponse(200, cloud)); });
        runTask(f.cloud->fetchConfig());
        UpdateCheck check(f.cloud, f.overlay, &launcher);
        // Pins the program's own version, so the rows do not depend on the version the tests were
        // built with.
        check.setOwnVersion(QStringLiteral("1.0.0"));
        ConsoleCapture console;
        runTask(check._checkForUpdate());
        EXPECT_GE(console.find(QString::fromUtf8(c.line)), 0) << console.text().toStdString();
        EXPECT_EQ(f.dialogs.size(), c.dialogs);
        if (c.dialogs > 0) {
            EXPECT_EQ(f.dialogs[0].value(QStringLiteral("title")).toString(),
                      QStringLiteral("软件更新提示"));
            EXPECT_FALSE(f.dialogs[0].value(QStringLiteral("dismissible")).toBool());
        }
        if (c.dialogs > 1) {
            EXPECT_EQ(f.dialogs[1].value(QStringLiteral("title")).toString(),
                      QStringLiteral("下载提示"));
        }
        EXPECT_EQ(launcher.opened.size(), c.opened);
        EXPECT_EQ(f.snacks.isEmpty(), c.snack == nullptr);
        if (c.snack) {
            EXPECT_EQ(f.snacks.value(0), QString::fromUtf8(c.snack));
        }
    }
}

// --- tray ---

class RecordingTray : public SystemTray {
public:
    using SystemTray::SystemTray;
    bool isAvailable() const override { return available; }
    void setIcon(const QString& resource) override { icon = resource; }
    // Keeps the last menu for lookups and counts the calls. The count lets a test tell "rebuilt
    // with the same content" from "not touched".
    void setContextMenu(const TrayMenu& m) override {
        menu = m;
        ++menus;
    }
    void popUpContextMenu() override { ++popUps; }

    // To stand for a desktop without a tray this has to be cleared before TrayController::init, as
    // the last tray test does.
    bool available = true;
    QString icon;
    TrayMenu menu;
    int menus = 0;
    int popUps = 0;
};

// Searches the top level and one level of submenu, which is as deep as the tray menu goes; -1
// means the key is not there. Ids come from a running counter, so they should be looked up in the
// menu set last and not kept across rebuilds.
int idOf(const TrayMenu& menu, const QString& key) {
    for (const TrayMenuItem& item : menu) {
        if (item.key == key) {
            return item.id;
        }
        for (const TrayMenuItem& inner : item.items) {
            if (inner.key == key) {
                return inner.id;
            }
        }
    }
    return -1;
}

TEST(TrayMenu, ShowsTheProxyAndTheModeOfEachState) {
    for (const bool proxy : {false, true}) {
        for (const Mode mode : {Mode::Rule, Mode::Global, Mode::Direct}) {
            // The counter is passed by reference and ends one past the last id used. Five
            // top-level items and three modes take 10 to 17, which leaves 18.
            int next = 10;
            const TrayMenu menu = buildTrayMenu(proxy, mode, next);
            ASSERT_EQ(menu.size(), 5u);
            EXPECT_EQ(menu[0].key, QStringLiteral("show_window"));
            EXPECT_EQ(menu[0].label, QStringLiteral("显示窗口"));
            EXPECT_EQ(menu[1].kind, TrayMenuItem::Kind::separator);
            EXPECT_TRUE(menu[1].disabled);
            EXPECT_EQ(menu[2].key, QStringLiteral("proxy"));
            EXPECT_EQ(menu[2].kind, TrayMenuItem::Kind::checkbox);
            EXPECT_EQ(menu[2].label, QStringLiteral("代理"));
            EXPECT_EQ(menu[2].checked, proxy);
            EXPECT_EQ(menu[3].kind, TrayMenuItem::Kind::submenu);
            EXPECT_EQ(menu[3].label, QStringLiteral("模式"));
            ASSERT_EQ(menu[3].items.size(), 3u);
            QStringList keys;
            for (const TrayMenuItem& item : menu[3].items) {
                keys << item.key;
                EXPECT_EQ(item.label, item.key);
                // Compared for each of the three items, so exactly the current mode is checked and
                // the other two are not.
                EXPECT_EQ(item.checked, item.key == toWire(mode)) << item.key.toStdString();
            }
            EXPECT_EQ(keys, (QStringList{QStringLiteral("Rule"), QStringLiteral("Global"),
                                         QStringLiteral("Direct")}));
            EXPECT_EQ(menu[4].key, QStringLiteral("exit_app"));
            EXPECT_EQ(menu[4].label, QStringLiteral("退出"));
            EXPECT_EQ(next, 18);  // eight items, each with a fresh id
        }
    }
}

// A TrayController over real stores, with the tray, the system proxy and the quitting replaced by
// recorders. The order of the members matters, because each one is built from those above it: the
// server gives the program its address, the program gives the stores, and the controller takes the
// stores and the tray. They are destroyed in reverse, so the controller goes before the program it
// refers to.
struct TrayFixture {
    // The core's controller: every request is answered "204" (the mixed port is served).
    ScriptedHttpServer controllerHttp;
    TestContainer program{[this] {
        // The handler is installed before the address is handed out, so the program cannot send a
        // request that finds no answer.
        controllerHttp.setHandler(ScriptedHttpServer::always("HTTP/1.1 204 No Content\r\n\r\n"));
        return controllerHttp.address();
    }()};
    AppConfig* app = program.get<AppConfig>();
    CoreConfig* core = program.get<CoreConfig>();
    WindowManager* window = program.get<WindowManager>();
    // Shared between the proxy setter, which moves into the store, and the test, which reads the
    // calls and the resulting settings from it.
    std::shared_ptr<testsupport::MemorySystemProxy::Desktop> desktop =
        std::make_shared<testsupport::MemorySystemProxy::Desktop>();
    QStringList& proxyCalls = desktop->calls;
    RecordingTray* tray = new RecordingTray(app);
    TrayController controller{app, core, window, tray};
    int quits = 0;

    TrayFixture() {
        app->setSystemProxySetter(std::make_unique<testsupport::MemorySystemProxy>(desktop));
        // Stands in for ending the program, which would take the test process with it.
        controller.setQuit([this] { ++quits; });
    }
    void click(const QString& key) {
        // Emits what a real tray would send for the item in the current menu, then runs the events
        // already waiting. An action that needs the core's reply is not finished when this
        // returns, so callers wait for it with spinUntil.
        emit tray->itemClicked(idOf(tray->menu, key));
        QCoreApplication::processEvents();
    }
};

TEST(TrayController, FollowsTheStoresAndActsOnClicks) {
    TrayFixture f;
    runTask(f.controller.init());
    EXPECT_EQ(f.tray->icon, QStringLiteral(":/Orvane/assets/icon.ico"));
    EXPECT_TRUE(f.window->trayShown());
    // Index 2 is the proxy checkbox and index 3 the mode submenu, in the order that the TrayMenu
    // test above fixes.
    EXPECT_FALSE(f.tray->menu[2].checked);
    EXPECT_TRUE(f.tray->menu[3].items[0].checked);  // no mode yet counts as Rule

    // "代理" sets the system proxy at the mixed port (once the core confirms it serves the port);
    // the menu follows the store.
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.app->systemProxy(); }));
    EXPECT_EQ(f.proxyCalls, (QStringList{QStringLiteral("http 127.0.0.1:7890"),
                                         QStringLiteral("https 127.0.0.1:7890")}));
    EXPECT_TRUE(f.tray->menu[2].checked);
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !f.app->systemProxy(); }));
    EXPECT_EQ(f.proxyCalls.last(), QStringLiteral("restore"));
    EXPECT_FALSE(f.tray->menu[2].checked);

    // A mode chosen in the tray reaches the core's store; one chosen elsewhere re-checks the menu.
    f.click(QStringLiteral("Global"));
    EXPECT_EQ(f.core->mode(), QStringLiteral("Global"));
    EXPECT_TRUE(f.tray->menu[3].items[1].checked);
    ConfigChanges direct;
    direct.mode = Mode::Direct;
    f.core->setState(direct);
    EXPECT_TRUE(f.tray->menu[3].items[2].checked);
    // Another setting of the core leaves the menu alone.
    const int menus = f.tray->menus;
    ConfigChanges port;
    port.mixedPort = 7891;
    f.core->setState(port);
    EXPECT_EQ(f.tray->menus, menus);

    // Icon clicks.
    emit f.tray->rightPressed();
    EXPECT_EQ(f.tray->popUps, 1);

    // A failing "代理" (no mixed port) leaves the menu as it was.
    ConfigChanges noPort;
    noPort.mixedPort = 0;
    f.core->setState(noPort);
    f.click(QStringLiteral("proxy"));
    EXPECT_FALSE(f.app->systemProxy());
    EXPECT_FALSE(f.tray->menu[2].checked);

    // "退出" puts back the proxy from before ours first, then quits.
    ConfigChanges portBack;
    portBack.mixedPort = 7890;
    f.core->setState(portBack);
    // Taken while the program's proxy is off, so these are the desktop's own settings, which must
    // be back after the exit.
    const ProxySettings before = f.desktop->settings;
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.app->systemProxy(); }));
    // Forgets the earlier switching, so the list below holds only what the exit does: a single
    // "restore" and no new proxy address.
    f.proxyCalls.clear();
    f.click(QStringLiteral("exit_app"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.quits == 1; }));
    EXPECT_EQ(f.proxyCalls, QStringList{QStringLiteral("restore")});
    EXPECT_EQ(f.desktop->settings, before);

    // After dispose clicks are ignored, while the menu keeps following the stores.
    f.controller.dispose();
    f.click(QStringLiteral("exit_app"));
    EXPECT_EQ(f.quits, 1);
    emit f.tray->rightPressed();
    EXPECT_EQ(f.tray->popUps, 1);
    ConfigChanges rule;
    rule.mode = Mode::Rule;
    f.core->setState(rule);
    EXPECT_TRUE(f.tray->menu[3].items[0].checked);
}

// The proxy switched from the menu is what the next start restores; "退出" takes the proxy down
// without forgetting it.
TEST(TrayController, RemembersTheProxyForTheNextStart) {
    TrayFixture f;
    auto* startup = f.program.get<StartupSettings>();
    // Handed over before init and before the first click, so that the first switch is already
    // remembered.
    f.controller.setStartupSettings(startup);
    runTask(f.controller.init());
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.app->systemProxy(); }));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return startup->lastConnection() == StartupSettings::Connection::systemProxy; }));
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !f.app->systemProxy(); }));
    // Switching the proxy off by hand is a choice and is remembered as "off". The exit further
    // down takes the proxy down as well but leaves "systemProxy" recorded, and the next start
    // depends on that difference.
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::off);
    f.click(QStringLiteral("proxy"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.app->systemProxy(); }));
    f.click(QStringLiteral("exit_app"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return f.quits == 1; }));
    EXPECT_FALSE(f.app->systemProxy());
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::systemProxy);
}

TEST(TrayController, WithoutADesktopTrayTheWindowIsNotHiddenOnClose) {
    TrayFixture f;
    f.tray->available = false;
    runTask(f.controller.init());
    EXPECT_FALSE(f.window->trayShown());
    f.window->setPreventClose(true);
    // Preventing the close normally hides the window in the tray. Without a tray icon there would
    // be no way to bring it back, so the close request must ask the user about quitting instead.
    EXPECT_FALSE(f.window->closeHides());
    QSignalSpy asked(f.window, &WindowManager::quitConfirmationRequested);
    f.window->requestClose();
    EXPECT_EQ(asked.count(), 1);
}

// --- side menu ---

TEST(AppDrawer, SpeedTextAndTheLastMinute) {
    TestContainer program;
    AppDrawerState drawer;
    drawer.attach(program.container());
    EXPECT_EQ(drawer.speedText(), QStringLiteral("↑ 0.0 Byte/s\n↓ 0.0 Byte/s"));
    // 1536 / 1024 gives 1.5 KB and 3 * 1024 * 1024 gives 3.0 MB. The first value is the upload,
    // the second the download.
    drawer.takeSample(NetSpeed{1536, 3 * 1024 * 1024});
    EXPECT_EQ(drawer.speedText(), QStringLiteral("↑ 1.5 KB/s\n↓ 3.0 MB/s"));
    // The history has its full length before the first tick, so the graph does not grow while it
    // fills.
    EXPECT_EQ(drawer.upHistory().size(), AppDrawerState::kHistorySeconds);
    // A sample alone changes only the text; the tick is what moves the latest sample into the
    // history as its newest entry.
    drawer.tick();
    EXPECT_EQ(drawer.upHistory().last(), 1536);
    EXPECT_EQ(drawer.downHistory().last(), 3 * 1024 * 1024);
    EXPECT_EQ(drawer.historyMax(), 3 * 1024 * 1024);
    drawer.takeSample(std::nullopt);  // a sample that decodes to nothing is 0 and 0
    EXPECT_EQ(drawer.speedText(), QStringLiteral("↑ 0.0 Byte/s\n↓ 0.0 Byte/s"));
    // The last sample is zero, so a full history of ticks pushes the burst out at the old end. The
    // maximum then reads 1 and not 0, which leaves a usable divisor for scaling an empty graph.
    for (int i = 0; i < AppDrawerState::kHistorySeconds; ++i) {
        drawer.tick();
    }
    EXPECT_EQ(drawer.historyMax(), 1);  // the burst scrolled out of view
}

TEST(AppDrawer, MenuAndPagesStayInStep) {
    TestContainer program;
    program.get<Router>()->start(QStringLiteral("/"));
    IndexDesktopPageState pages;
    pages.attach(program.container());
    AppDrawerState drawer;
    drawer.attach(program.container());
    // The drawer needs the page controller before select: choosing entry 3 has to move the page
    // view and the router's path together.
    drawer.setPageController(&pages);
    drawer.select(3);
    EXPECT_EQ(pages.currentIndex(), 3);
    EXPECT_EQ(program.get<Router>()->currentPath(), QStringLiteral("/tab/connections"));
    // Navigation from elsewhere moves the page view, and the highlight follows.
    program.get<Router>()->navigate(QStringLiteral("/tab/profiles/"));
    EXPECT_EQ(pages.currentIndex(), 4);
    EXPECT_EQ(drawer.currentIndex(), 4);
}

}  // namespace
