// CoreConfig, LogsSubscription and AppConfig against a scripted controller on loopback, with
// the real 1000 ms reaction timers (counts are asserted after waiting, never timings).
#include "app/exceptions/message_exception.h"
#include "app/platform/system_proxy.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "app/utils/console.h"
#include "memory_system_proxy.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace std::chrono_literals;
using testsupport::MemorySystemProxy;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spin;
using testsupport::spinUntil;
using testsupport::TestContainer;

namespace {

// A file that is missing or cannot be opened reads as empty bytes, so polling tests can compare
// contents without checking for the file first.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A controller that answers GET /configs with `configs` and everything else with 204.
struct Controller {
    ScriptedHttpServer http;
    // Read afresh for each GET /configs, so a test sets the next reply by assigning here and need
    // not install a new handler.
    QByteArray configs = "{\"mixed-port\":7890,\"mode\":\"Rule\",\"log-level\":\"info\"}";
    // The handler captures this, which ties the object to its address: a copied or moved
    // Controller would still answer from the first one's configs.
    Controller() {
        http.setHandler([this](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.method == "GET" && request.target == "/configs") {
                socket->write(ScriptedHttpServer::response(200, configs));
            } else {
                socket->write("HTTP/1.1 204 No Content\r\n\r\n");
            }
        });
    }
    // The method must match exactly but the target only by prefix, so "/configs" also finds
    // "/configs?force=false". The result is a fresh list of copies, and a later request does not
    // show up in one taken earlier.
    QList<RecordedRequest> requests(const QByteArray& method,
                                    const QByteArray& targetPrefix) const {
        QList<RecordedRequest> out;
        for (const auto& r : http.requests()) {
            if (r.method == method && r.target.startsWith(targetPrefix)) {
                out.append(r);
            }
        }
        return out;
    }
};

// Every test builds its own program: stores from a container with a fresh home directory,
// talking to this test's controller.
class Stores : public ::testing::Test {
protected:
    QString homeDir() const { return program.homeDir(); }

    // Declaration order matters here: program takes the controller's address, so the controller
    // must be built first. Destruction runs in reverse, so the stores are gone before the server
    // they talk to.
    Controller controller;
    TestContainer program{controller.http.address()};
    Request& request = *program.get<Request>();
};

// --- CoreConfig ---

TEST_F(Stores, CoreConfigStartsWithTheDefaultPortAndComputesFromClash) {
    CoreConfig& core = *program.get<CoreConfig>();
    EXPECT_EQ(core.mixedPort(), 7890);
    EXPECT_FALSE(core.tunEnable());
    // This reply has no mixed-port, and the port then reads 0 instead of the earlier 7890: a
    // reload replaces the whole record and does not merge into it.
    controller.configs = "{\"tun\":{\"enable\":true}}";
    runTask(core.asyncConfig());
    EXPECT_TRUE(core.tunEnable());
    EXPECT_EQ(core.mixedPort(), 0);
    // A tun object without an enable key counts as off, the same as having no tun at all.
    controller.configs = "{\"tun\":{}}";
    runTask(core.asyncConfig());
    EXPECT_FALSE(core.tunEnable());
}

TEST_F(Stores, NothingIsSavedOrSentBeforeInit) {
    CoreConfig& core = *program.get<CoreConfig>();
    ConfigChanges changes;
    changes.mode = Mode::Global;
    core.setState(changes);
    // Longer than the 1000 ms reaction timer, so an early look cannot be the reason that nothing
    // was sent.
    spin(1300ms);
    EXPECT_TRUE(controller.requests("PATCH", "/configs").isEmpty());
    EXPECT_FALSE(QFile::exists(homeDir() + QStringLiteral("/config.yaml")));
}

TEST_F(Stores, TwoChangesMakeOneSaveAndOnePatchWithBoth) {
    CoreConfig& core = *program.get<CoreConfig>();
    core.init();
    // Lets a full timer period pass after init, so a PATCH caused by init itself would show up
    // before the first change is made.
    spin(1200ms);
    EXPECT_TRUE(controller.requests("PATCH", "/configs").isEmpty()) << "installing sends nothing";
    ConfigChanges first;
    first.mode = Mode::Global;
    core.setState(first);
    spin(200ms);
    ConfigChanges second;
    second.allowLan = true;
    core.setState(second);
    // Now about 700 ms after the first change and 500 ms after the second, which is under 1000 ms
    // counted from either one.
    spin(500ms);
    EXPECT_TRUE(controller.requests("PATCH", "/configs").isEmpty())
        << "still inside the first second";
    ASSERT_TRUE(spinUntil([&] { return !controller.requests("PATCH", "/configs").isEmpty(); }, 3s));
    // The first PATCH has arrived; a further wait longer than the timer gives a wrong second one
    // time to appear before the count is checked.
    spin(1500ms);
    const auto patches = controller.requests("PATCH", "/configs");
    ASSERT_EQ(patches.size(), 1);
    const Json body = JsonMapping::parse(patches[0].body);
    EXPECT_EQ(body.at("mode"), "Global");
    EXPECT_EQ(body.at("allow-lan"), true);
    // The PATCH carries the whole record, not just the two changes: the untouched port is in it,
    // and ipv6, which nobody set, is null.
    EXPECT_EQ(body.at("mixed-port"), 7890);
    EXPECT_TRUE(body.at("ipv6").is_null());
    const QByteArray file = readFile(homeDir() + QStringLiteral("/config.yaml"));
    // The saved file quotes strings, leaves booleans bare and ends its lines with CRLF; the checks
    // include the line end, so a change of line ending fails here.
    EXPECT_TRUE(file.contains("mode: \"Global\"\r\n")) << file.toStdString();
    EXPECT_TRUE(file.contains("allow-lan: true\r\n")) << file.toStdString();
}

TEST_F(Stores, AReloadIsWrittenBackOnceAndLowerCaseModeIsNull) {
    CoreConfig& core = *program.get<CoreConfig>();
    core.init();
    // Mode names are case-sensitive: "Rule" is accepted elsewhere in these tests, while "rule"
    // matches no mode and becomes null without failing the reload.
    controller.configs = "{\"mixed-port\":7891,\"mode\":\"rule\"}";
    // After init a reload counts as a change like any other, so the loaded record goes back to the
    // controller as a PATCH once the timer has run.
    runTask(core.asyncConfig());
    ASSERT_TRUE(spinUntil([&] { return !controller.requests("PATCH", "/configs").isEmpty(); }, 3s));
    const Json body = JsonMapping::parse(controller.requests("PATCH", "/configs")[0].body);
    EXPECT_EQ(body.at("mixed-port"), 7891);
    EXPECT_TRUE(body.at("mode").is_null());
}

// init is not called here, so the timed PATCH of the whole record stays off and the one request
// counted below can only come from openTun.
TEST_F(Stores, OpenTunPatchesOnlyTunAndReloads) {
    CoreConfig& core = *program.get<CoreConfig>();
    // The controller does not apply patches; tunEnable follows this scripted reply, which openTun
    // fetches after its PATCH. That is how the test proves the reload.
    controller.configs = "{\"mixed-port\":7890,\"tun\":{\"enable\":true}}";
    runTask(core.openTun());
    const auto patches = controller.requests("PATCH", "/configs");
    ASSERT_EQ(patches.size(), 1);
    const Json body = JsonMapping::parse(patches[0].body);
    EXPECT_EQ(body.at("tun").at("enable"), true);
    EXPECT_TRUE(body.at("mixed-port").is_null());
    EXPECT_TRUE(core.tunEnable());
    controller.configs = "{\"tun\":{\"enable\":false}}";
    runTask(core.closeTun());
    // The request log now holds the PATCH from openTun as well, so the one from closeTun is the
    // last entry.
    EXPECT_EQ(JsonMapping::parse(controller.requests("PATCH", "/configs").last().body)
                  .at("tun")
                  .at("enable"),
              false);
    EXPECT_FALSE(core.tunEnable());
}

TEST_F(Stores, FailedReloadKeepsClashAndFails) {
    CoreConfig& core = *program.get<CoreConfig>();
    // Replaces the handler for every method, so the reload and the PATCH inside openTun both get
    // the 500.
    controller.http.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(500, "boom")));
    EXPECT_THROW(runTask(core.asyncConfig()), RequestError);
    // Nothing was loaded before the failure, so the record kept is still the default one.
    EXPECT_EQ(core.clash(), Config::defaultConfig());
    EXPECT_THROW(runTask(core.openTun()), RequestError);
}

// --- LogsSubscription ---

class LogServer {
public:
    // Port 0 lets the system pick a free port, which address() then reports. One newConnection
    // signal may stand for several waiting sockets, so the loop drains the queue until
    // nextPendingConnection returns null.
    LogServer() : _server(QStringLiteral("logs"), QWebSocketServer::NonSecureMode) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = _server.nextPendingConnection()) {
                queries.append(socket->requestUrl().query());
                // Qt makes the socket a child of the server, so the pointer stays valid after the
                // peer disconnects and its state can still be asked for.
                sockets.append(socket);
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    void send(int socket, int n, const char* payload = "line") {
        for (int i = 0; i < n; ++i) {
            sockets[socket]->sendTextMessage(
                QStringLiteral("{\"type\":\"info\",\"payload\":\"%1 %2\"}")
                    .arg(QString::fromUtf8(payload))
                    .arg(i));
        }
    }
    // Filled in step with sockets, in order of connection: queries[i] is the query string that
    // sockets[i] connected with.
    QStringList queries;
    QList<QWebSocket*> sockets;

private:
    QWebSocketServer _server;
};

TEST_F(Stores, LogsKeepTheLatestThousandLines) {
    LogServer logs;
    // The fixture's own program talks to the HTTP controller, so the log tests build a second
    // container aimed at the WebSocket server.
    TestContainer streams(logs.address());
    LogsSubscription& subscription = *streams.get<LogsSubscription>();
    int told = 0;
    subscription.addListener([&] { ++told; });
    subscription.startSubLogs();
    // send() indexes sockets directly, so the connection must have arrived before the first line
    // is sent.
    ASSERT_TRUE(spinUntil([&] { return logs.sockets.size() == 1; }));
    EXPECT_EQ(logs.queries, QStringList{QStringLiteral("level=info")});
    logs.send(0, 1001);
    // Listeners are told once per line, even when the oldest line is dropped, so this count shows
    // that all 1001 lines have been handled.
    ASSERT_TRUE(spinUntil([&] { return told == 1001; }));
    const QList<LogData> lines = subscription.logList();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_EQ(lines.first().payload, QStringLiteral("line 1"));
    EXPECT_EQ(lines.last().payload, QStringLiteral("line 1000"));

    subscription.clearLogs();
    EXPECT_TRUE(subscription.logList().isEmpty());
    // clearLogs tells the listeners once, before it returns: 1001 + 1 = 1002.
    EXPECT_EQ(told, 1002);
    // Clearing empties the buffer but leaves the stream open, so a new line arrives on the same
    // socket.
    logs.send(0, 1, "fresh");
    ASSERT_TRUE(spinUntil([&] { return subscription.logList().size() == 1; }));
    EXPECT_EQ(subscription.logList()[0].payload, QStringLiteral("fresh 0"));
}

TEST_F(Stores, LogStreamRestartsOnlyOnARealLevelChange) {
    LogServer logs;
    TestContainer streams(logs.address());
    // Both stores come from the same container, which is how a level set on CoreConfig reaches the
    // subscription.
    CoreConfig& core = *streams.get<CoreConfig>();
    LogsSubscription& subscription = *streams.get<LogsSubscription>();
    subscription.startSubLogs();
    ASSERT_TRUE(spinUntil([&] { return logs.sockets.size() == 1; }));
    logs.send(0, 3);
    ASSERT_TRUE(spinUntil([&] { return subscription.logList().size() == 3; }));

    ConfigChanges mode;
    mode.mode = Mode::Direct;
    core.setState(mode);
    ConfigChanges info;
    info.logLevel = LogLevel::info;  // the level in use already
    core.setState(info);
    // A restart that must not happen can only be checked by giving it time; neither the mode
    // change nor the repeated info level may open a second socket.
    spin(300ms);
    EXPECT_EQ(logs.sockets.size(), 1);

    ConfigChanges warning;
    warning.logLevel = LogLevel::warning;
    core.setState(warning);
    ASSERT_TRUE(spinUntil([&] { return logs.sockets.size() == 2; }));
    EXPECT_EQ(logs.queries.last(), QStringLiteral("level=warning"));
    EXPECT_EQ(subscription.logList().size(), 3) << "buffered lines stay";
    // The old stream is closed: its lines no longer arrive.
    ASSERT_TRUE(
        spinUntil([&] { return logs.sockets[0]->state() != QAbstractSocket::ConnectedState; }));
    // Index 1 is the connection opened for the warning level. Its line joins the three already
    // buffered, which makes 4.
    logs.send(1, 1, "new");
    ASSERT_TRUE(spinUntil([&] { return subscription.logList().size() == 4; }));
    // Leaves time for a duplicate or late line that would push the count past 4.
    spin(100ms);
    EXPECT_EQ(subscription.logList().size(), 4);
}

// --- AppConfig ---

std::shared_ptr<ProfileURL> urlProfile(const QString& file) {
    auto p = std::make_shared<ProfileURL>();
    p->file = file;
    p->name = file;
    p->url = QStringLiteral("http://127.0.0.1:1/") + file;
    return p;
}

// Holds references into the container, so the TestContainer passed in must outlive it.
struct AppFixture {
    CoreConfig& core;
    AppConfig& app;
    // Shared with the setter given to AppConfig, so a test can read the recorded calls and
    // settings, or switch on failSet, after the setter has changed hands.
    std::shared_ptr<MemorySystemProxy::Desktop> proxy =
        std::make_shared<MemorySystemProxy::Desktop>();
    explicit AppFixture(TestContainer& program)
        : core(*program.get<CoreConfig>()), app(*program.get<AppConfig>()) {
        app.setSystemProxySetter(std::make_unique<MemorySystemProxy>(proxy));
    }
};

TEST_F(Stores, AppConfigLoadsWithEmptyProfilesAndSavesAfterTheNextChange) {
    const QString path = homeDir() + QStringLiteral("/lumora.json");
    // Creates the home directory too if needed, which the copy on the next line relies on:
    // QFile::copy makes no folders.
    QDir(homeDir()).mkpath(QStringLiteral("profiles"));
    QFile::copy(QStringLiteral(TEST_DATA_DIR "/lumora_with_profiles.json"), path);
    QFile(homeDir() + QStringLiteral("/profiles/1700000000000.yaml")).open(QIODevice::WriteOnly);
    const QByteArray original = readFile(path);
    // Console lines come either through consoleLine or through Qt's message handler.
    static QStringList console;
    // The list is static because a Qt message handler is a plain function pointer and its lambda
    // cannot capture. It therefore keeps its lines when the test is repeated in one process and
    // must be emptied first.
    console.clear();
    setConsoleSink([](const QString& line) { console.append(line); });
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& line) { console.append(line); });
    AppFixture f(program);
    runTask(f.app.init());
    // Both hooks are process-wide, so they are taken out before later tests write to the console.
    setConsoleSink({});
    qInstallMessageHandler(previous);
    EXPECT_TRUE(f.app.profiles().isEmpty());
    EXPECT_FALSE(f.app.selectedFile().has_value());
    EXPECT_EQ(f.app.lumora().mmdbUrl, QStringLiteral("http://mmdb.example/mmdb/Country.mmdb"));
    EXPECT_TRUE(console.contains(
        QStringLiteral("暂时跳过profiles解析以避免ProfileURL错误，profiles已设置为空数组")));
    spin(1300ms);
    EXPECT_EQ(readFile(path), original) << "the loaded record is not written";
    // With the profiles emptied nothing is selected, so there is no profile to push to the
    // controller.
    EXPECT_TRUE(controller.requests("PUT", "/configs").isEmpty());

    LumoraConfigChanges change;
    change.tunIf = true;
    f.app.setState(change);
    ASSERT_TRUE(spinUntil([&] { return readFile(path) != original; }, 3s));
    const Json saved = JsonMapping::parse(readFile(path));
    EXPECT_EQ(saved.at("tun-if"), true);
    EXPECT_TRUE(saved.at("profiles").as_array().empty());
}

// The folder holds what the list names: a profile file the saved list does not name goes with
// the save; what this program never makes (a file of another name, a folder, a link, a file of
// the profile pattern outside the folder, a download still waiting for its check) stays.
TEST_F(Stores, ASaveRemovesProfileFilesNoProfileNamesAndNothingElse) {
    AppFixture f(program);
    const QDir profiles(homeDir() + QStringLiteral("/profiles"));
    profiles.mkpath(QStringLiteral("folder"));
    // ASSERT_TRUE returns from the enclosing function, so this lambda must return void; a failure
    // is recorded but ends only the lambda, not the test.
    const auto touch = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("proxies: []\n");
    };
    const QStringList kept{QStringLiteral("1700000000001.yaml"), QStringLiteral("notes.yaml"),
                           QStringLiteral("1700000000003.yaml.download")};
    // Only the first two names are created now; the third, the download, has to appear after init.
    for (const QString& name : kept.mid(0, 2)) {
        touch(profiles.filePath(name));
    }
    touch(profiles.filePath(QStringLiteral("1700000000002.yaml")));  // no profile names it
    touch(profiles.filePath(QStringLiteral("folder/1700000000004.yaml")));
    touch(homeDir() + QStringLiteral("/1700000000005.yaml"));
    touch(homeDir() + QStringLiteral("/linked.yaml"));
    // The link's own name fits the profile pattern while its target lies outside the folder, so
    // the test can tell removing the link from removing the target.
    QFile::link(homeDir() + QStringLiteral("/linked.yaml"),
                profiles.filePath(QStringLiteral("1700000000006.yaml")));
    runTask(f.app.init());
    f.app.setSaveDelay(10ms);
    touch(profiles.filePath(kept[2]));  // a download started after the start

    LumoraConfigChanges change;
    // Names just one of the files, so 1700000000002.yaml is the one that the save has to remove.
    change.profiles = ProfileList{urlProfile(QStringLiteral("1700000000001.yaml"))};
    f.app.setState(change);
    // That file's disappearance is the signal that the clean-up has run; checking the kept files
    // sooner would prove nothing.
    ASSERT_TRUE(
        spinUntil([&] { return !profiles.exists(QStringLiteral("1700000000002.yaml")); }, 3s));
    for (const QString& name : kept) {
        EXPECT_TRUE(profiles.exists(name)) << name.toStdString();
    }
    EXPECT_TRUE(profiles.exists(QStringLiteral("folder/1700000000004.yaml")));
    EXPECT_TRUE(QFile::exists(homeDir() + QStringLiteral("/1700000000005.yaml")));
    // isSymLink looks at the link itself, whereas exists() follows it to the target, so link and
    // target are checked separately.
    EXPECT_TRUE(QFileInfo(profiles.filePath(QStringLiteral("1700000000006.yaml"))).isSymLink());
    EXPECT_TRUE(QFile::exists(homeDir() + QStringLiteral("/linked.yaml")));
}

// Without a readable lumora.json nobody knows which files belong to a profile: none is removed.
TEST_F(Stores, AStartWithoutReadableSettingsRemovesNoProfileFile) {
    const QDir profiles(homeDir() + QStringLiteral("/profiles"));
    profiles.mkpath(QStringLiteral("."));
    for (const char* name : {"1700000000001.yaml", "1700000000002.yaml"}) {
        QFile file(profiles.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFile settings(homeDir() + QStringLiteral("/lumora.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("{not json");
    // Flushes the broken text to disk, so that init reads it and not an empty file.
    settings.close();
    AppFixture f(program);
    runTask(f.app.init());
    // entryList sorts by name by default, so the two lists can be compared directly.
    EXPECT_EQ(profiles.entryList(QDir::Files), (QStringList{QStringLiteral("1700000000001.yaml"),
                                                            QStringLiteral("1700000000002.yaml")}));
}

TEST_F(Stores, ABurstOfChangesIsOneWrite) {
    AppFixture f(program);
    runTask(f.app.init());
    const QString path = homeDir() + QStringLiteral("/lumora.json");
    int writes = 0;
    // Starts empty, which is also what readFile gives for a missing file, so the time before the
    // first save does not count as a write.
    QByteArray last;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QByteArray now = readFile(path);
        // Writes are recognised by changed content at 20 ms intervals; a second save with
        // identical bytes would not be counted.
        if (now != last) {
            ++writes;
            last = now;
        }
    });
    poll.start(20);
    for (const char* url : {"http://a/1", "http://a/2", "http://a/3"}) {
        LumoraConfigChanges change;
        change.mmdbUrl = QString::fromUtf8(url);
        f.app.setState(change);
        // The three changes lie within about 300 ms, well inside the one-second delay, so a single
        // save must carry the last value.
        spin(100ms);
    }
    spin(2000ms);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(JsonMapping::parse(last).at("mmdb-url"), "http://a/3");
}

TEST_F(Stores, SelectionChangesArePushedAtOnce) {
    AppFixture f(program);
    runTask(f.app.init());
    LumoraConfigChanges add;
    add.profiles =
        ProfileList{urlProfile(QStringLiteral("1.yaml")), urlProfile(QStringLiteral("2.yaml"))};
    f.app.setState(add);
    // Checked before the event loop runs again: the repair of the selection happens inside
    // setState, while the PUT is waited for afterwards.
    EXPECT_EQ(f.app.selectedFile(), QStringLiteral("1.yaml")) << "repair selects the first";
    ASSERT_TRUE(spinUntil([&] { return controller.requests("PUT", "/configs").size() == 1; }));
    const QByteArray expected =
        "{\"path\":\"" + (homeDir() + QStringLiteral("/profiles/1.yaml")).toUtf8() + "\"}";
    EXPECT_EQ(controller.requests("PUT", "/configs")[0].body, expected);
    EXPECT_EQ(controller.requests("PUT", "/configs")[0].target, QByteArray("/configs?force=false"));

    LumoraConfigChanges same;
    same.selectedFile = QStringLiteral("1.yaml");
    // Selecting the file that is already selected is no change, so it must not lead to another
    // PUT.
    f.app.setState(same);
    LumoraConfigChanges missing;
    missing.selectedFile = QStringLiteral("9.yaml");
    f.app.setState(missing);  // repaired back to 1.yaml: no change of the selection
    spin(200ms);
    EXPECT_EQ(controller.requests("PUT", "/configs").size(), 1);

    LumoraConfigChanges second;
    second.selectedFile = QStringLiteral("2.yaml");
    f.app.setState(second);
    ASSERT_TRUE(spinUntil([&] { return controller.requests("PUT", "/configs").size() == 2; }));

    LumoraConfigChanges none;
    none.profiles = ProfileList{};
    // Emptying the list also clears the selection, as its file is no longer in the list.
    f.app.setState(none);
    EXPECT_FALSE(f.app.selectedFile().has_value());
    spin(200ms);
    EXPECT_EQ(controller.requests("PUT", "/configs").size(), 2)
        << "an unset selection pushes nothing";
}

TEST_F(Stores, AsyncProfileResultRules) {
    AppFixture f(program);
    EXPECT_TRUE(runTask(f.app.asyncProfile())) << "nothing selected";
    // With nothing selected asyncProfile reports success without contacting the controller.
    EXPECT_TRUE(controller.http.requests().isEmpty());
    LumoraConfigChanges add;
    add.profiles = ProfileList{urlProfile(QStringLiteral("1.yaml"))};
    f.app.setState(add);
    // The default handler answers the PUT with 204, which counts as success. The 200 below gives
    // false although it is also a 2xx status, and the 400 throws.
    EXPECT_TRUE(runTask(f.app.asyncProfile()));
    controller.http.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{}")));
    EXPECT_FALSE(runTask(f.app.asyncProfile()));
    controller.http.setHandler(ScriptedHttpServer::always(
        ScriptedHttpServer::response(400, "{\"message\":\"bad profile\"}")));
    EXPECT_THROW(runTask(f.app.asyncProfile()), RequestError);
}

TEST_F(Stores, OpenAndCloseProxy) {
    AppFixture f(program);
    // A copy taken before the change, so it can show that closing puts back exactly what was
    // there.
    const ProxySettings before = f.proxy->settings;
    runTask(f.app.openProxy());
    EXPECT_EQ(f.proxy->calls, (QStringList{QStringLiteral("http 127.0.0.1:7890"),
                                           QStringLiteral("https 127.0.0.1:7890")}));
    EXPECT_TRUE(f.app.systemProxy());
    // The core was asked to serve the port before the proxy pointed there.
    ASSERT_EQ(controller.requests("PATCH", "/configs").size(), 1);
    // Only the port is sent, unlike the timed PATCH of CoreConfig, which carries the whole record.
    EXPECT_EQ(controller.requests("PATCH", "/configs")[0].body, "{\"mixed-port\":7890}");
    runTask(f.app.closeProxy());
    EXPECT_FALSE(f.app.systemProxy());
    EXPECT_EQ(f.proxy->calls.last(), QStringLiteral("restore"));
    EXPECT_EQ(f.proxy->settings, before);

    // A failing setter: open fails with the reason, the settings stay; close clears the flag.
    f.proxy->failSet = true;
    try {
        runTask(f.app.openProxy());
        // FAIL returns from the test and does not throw, so the catch below does not swallow it.
        FAIL() << "no error";
    } catch (const MessageException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("设置系统代理失败: refused"));
    }
    EXPECT_FALSE(f.app.systemProxy());
    EXPECT_EQ(f.proxy->settings, before);
    // Closing after a failed open must not throw, and the flag stays off.
    runTask(f.app.closeProxy());
    EXPECT_FALSE(f.app.systemProxy());
}

TEST_F(Stores, OpenProxyNamesAPortThatAnotherProgramHolds) {
    AppFixture f(program);
    QTcpServer other;
    // Holds a real port for the length of the test; port 0 lets the system choose one that is
    // free.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    controller.configs = QStringLiteral("{\"mixed-port\":%1}").arg(other.serverPort()).toUtf8();
    runTask(f.core.asyncConfig());
    // The core could not listen there (its reply as the real core words it).
    controller.http.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        // Only the PATCH that asks the core to serve the port fails; other requests still get 204.
        socket->write(request.method == "PATCH"
                          ? ScriptedHttpServer::response(
                                400, "{\"message\":\"cannot listen on 127.0.0.1: in use\"}")
                          : QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));
    });
    try {
        runTask(f.app.openProxy());
        FAIL() << "no error";
    } catch (const MessageException& e) {
        // The user sees the port number in a MessageException, not the controller's own text or a
        // RequestError.
        EXPECT_EQ(e.message(),
                  QStringLiteral("端口 %1 已被占用，请在设置中更换端口").arg(other.serverPort()));
    }
    // The core is asked first, so its refusal ends openProxy before the system proxy is touched.
    EXPECT_TRUE(f.proxy->calls.isEmpty());
    EXPECT_FALSE(f.app.systemProxy());
}

TEST_F(Stores, OpenProxyWithoutAPortIsRefused) {
    AppFixture f(program);
    // Without a mixed-port in the reply the port becomes 0, which openProxy treats as not set.
    controller.configs = "{\"mode\":\"Rule\"}";
    runTask(f.core.asyncConfig());
    ASSERT_EQ(f.core.mixedPort(), 0);
    try {
        runTask(f.app.openProxy());
        FAIL() << "no error";
    } catch (const MessageException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("未设置代理端口"));
    }
    EXPECT_TRUE(f.proxy->calls.isEmpty());
    EXPECT_FALSE(f.app.systemProxy());
    // Nothing of ours to put back: a proxy set by someone else is never touched.
    f.proxy->settings[QStringLiteral("mode")] = QStringLiteral("manual");
    // No open has succeeded, so close makes no call to the setter, not even a restore, and the
    // manual mode set above survives.
    runTask(f.app.closeProxy());
    EXPECT_TRUE(f.proxy->calls.isEmpty());
    EXPECT_EQ(f.proxy->settings[QStringLiteral("mode")], QStringLiteral("manual"));
}

}  // namespace
