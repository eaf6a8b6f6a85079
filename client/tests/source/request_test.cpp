// Request's controller operations, streams and subscription download against scripted
// loopback servers.
#include "app/source/request.h"
#include "app/source/request_headers.h"
#include "run_task.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;

namespace {

// Runs the task to its end through runTask and hands back the RequestError it threw. An exception
// of another type isn't caught here and fails the test through gtest. A task that succeeds records
// a failure without stopping the test, and the placeholder of kind unknown lets the caller's own
// checks still run.
template <class T>
RequestError expectRequestError(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const RequestError& error) {
        // Copies the error out, since the caught object does not outlive the handler.
        return error;
    }
    ADD_FAILURE() << "no RequestError";
    return RequestError(RequestError::Kind::unknown, QString());
}

// Member order matters: request is built from server.address(), so the server must exist first,
// and on teardown the client goes away before the server it talks to. The second URL points at
// another port, so a call sent to the account address would not land in the scripted server's
// requests.
struct Fixture {
    ScriptedHttpServer server;
    Request request{server.address(), QUrl(QStringLiteral("http://127.0.0.1:1/api/v1/"))};
};

TEST(Request, OneClientCarriesEveryKindOfRequest) {
    Request request(QStringLiteral("127.0.0.1:12345"),
                    QUrl(QStringLiteral("https://api.example/v1/")));
    // findChildren searches the whole object tree below the request, so a second HttpClient at any
    // depth would make this list differ.
    EXPECT_EQ(request.findChildren<HttpClient*>(), QList<HttpClient*>{&request.http()});
    // The address is passed as bare host and port; the controller base URL is expected to gain the
    // http scheme.
    EXPECT_EQ(request.controllerSettings().baseUrl, QUrl(QStringLiteral("http://127.0.0.1:12345")));
    EXPECT_EQ(request.controllerSettings().connectTimeout, 3s);
    EXPECT_EQ(request.controllerSettings().receiveTimeout, 5s);
    EXPECT_TRUE(request.controllerSettings().headers.isEmpty());
    EXPECT_EQ(request.plainSettings().connectTimeout, 3s);
    EXPECT_EQ(request.plainSettings().receiveTimeout, 0ms);
    EXPECT_EQ(request.plainSettings().headers,
              (QList<QPair<QByteArray, QByteArray>>{{"User-Agent", "Tidewire"}}));
    EXPECT_EQ(request.accountSettings().baseUrl, QUrl(QStringLiteral("https://api.example/v1/")));
    EXPECT_EQ(request.accountSettings().connectTimeout, 10s);
    EXPECT_EQ(request.accountSettings().receiveTimeout, 10s);
}

// Every "true when 204" operation: what goes on the wire, and the three result rules.
struct BoolOperation {
    // Doubles as the gtest parameter name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    // A function rather than a ready task, because the test runs the operation three times and a
    // task yields its result for one run.
    std::function<QCoro::Task<bool>(Request&)> call;
    QByteArray method;
    QByteArray target;
    QByteArray body;  // empty: not checked
};

const BoolOperation boolOperations[] = {
    {"patchConfigs",
     [](Request& r) {
         Config config;
         config.tun = Tun{true};
         // config is a local that dies when this lambda returns, possibly while the task is still
         // pending. patchConfigs must therefore not refer to its argument after its first
         // suspension. The temporary strings in the entries below are under the same rule.
         return r.patchConfigs(config);
     },
     "PATCH", "/configs", ""},
    {"changeConfig",
     [](Request& r) { return r.changeConfig(QStringLiteral("/home/u/profiles/1.yaml")); }, "PUT",
     "/configs?force=false", "{\"path\":\"/home/u/profiles/1.yaml\"}"},
    {"changeProxy",
     [](Request& r) {
         // The group goes into the path and the proxy into the JSON body. 节 is E8 8A 82 in UTF-8,
         // so the path begins %E8%8A%82 and the blank becomes %20, while the body keeps its UTF-8
         // text unescaped.
         return r.changeProxy(QStringLiteral("节点 选择"), QStringLiteral("香港 01"));
     },
     "PUT", "/proxies/%E8%8A%82%E7%82%B9%20%E9%80%89%E6%8B%A9", "{\"name\":\"香港 01\"}"},
    {"closeAllConnections", [](Request& r) { return r.closeAllConnections(); }, "DELETE",
     "/connections", ""},
    {"closeConnections", [](Request& r) { return r.closeConnections(QStringLiteral("a1b2-c3")); },
     "DELETE", "/connections/a1b2-c3", ""},
};

class TrueWhenNoContent : public ::testing::TestWithParam<BoolOperation> {};

// Sends one operation through three replies by swapping the handler on the same server: 204 gives
// true, another success status gives false, and an error status throws.
TEST_P(TrueWhenNoContent, ResultFollowsTheStatus) {
    const BoolOperation& op = GetParam();
    Fixture f;
    // Written by hand because a 204 reply has no body: it ends at the blank line.
    f.server.setHandler(ScriptedHttpServer::always("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_TRUE(runTask(op.call(f.request))) << op.name;
    // Must be a fatal check, as the lines below index the first request. The count also shows that
    // one call makes one request.
    ASSERT_EQ(f.server.requests().size(), 1);
    EXPECT_EQ(f.server.requests()[0].method, op.method) << op.name;
    EXPECT_EQ(f.server.requests()[0].target, op.target) << op.name;
    if (!op.body.isEmpty()) {
        EXPECT_EQ(f.server.requests()[0].body, op.body) << op.name;
    }
    EXPECT_TRUE(f.server.requests()[0].header("authorization").isEmpty());

    // 200 is a success, so nothing is thrown, yet the result is false: the operations test for 204
    // itself and not for the 2xx range.
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{}")));
    EXPECT_FALSE(runTask(op.call(f.request))) << op.name;

    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(400, "{\"message\":\"bad\"}")));
    // The third run must throw instead of returning false, so a caller can tell a refusal by the
    // controller from a reply with an unexpected success status.
    const RequestError error = expectRequestError(op.call(f.request));
    EXPECT_EQ(error.kind(), RequestError::Kind::badResponse) << op.name;
    // Stops here if the error carries no response, since the next line dereferences it.
    ASSERT_TRUE(error.response());
    EXPECT_EQ(error.response()->statusCode, 400);
}

INSTANTIATE_TEST_SUITE_P(Operations, TrueWhenNoContent, ::testing::ValuesIn(boolOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets tun alone and expects the seven other keys to be present with null. An encoder that dropped
// unset fields would fail on the first key.
TEST(Request, PatchCarriesEveryKeyWithNulls) {
    Fixture f;
    f.server.setHandler(ScriptedHttpServer::always("HTTP/1.1 204 No Content\r\n\r\n"));
    Config config;
    config.tun = Tun{true};
    runTask(f.request.patchConfigs(config));
    const Json body = JsonMapping::parse(f.server.requests()[0].body);
    for (const char* key :
         {"mixed-port", "redir-port", "tproxy-port", "allow-lan", "mode", "log-level", "ipv6"}) {
        // Checked before the lookup below, so a dropped key is reported by name instead of
        // surfacing as a failed access.
        ASSERT_TRUE(body.as_object().contains(key)) << key;
        EXPECT_TRUE(body.at(key).is_null()) << key;
    }
    EXPECT_EQ(body.at("tun").at("enable"), true);
}

// hello returns the response itself with no decoding, so the status code is there for the caller
// to judge.
TEST(Request, HelloGivesTheRawResponse) {
    Fixture f;
    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{\"hello\":\"clash\"}")));
    const HttpResponse response = runTask(f.request.hello());
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(f.server.requests()[0].target, QByteArray("/"));
}

struct ConfigsCase {
    const char* name;
    QByteArray body;
    // Whether a Config is expected at all. When false, the two fields below are not compared.
    bool present;
    std::optional<Mode> mode;
    std::optional<bool> tunEnable;
};

class GetConfigs : public ::testing::TestWithParam<ConfigsCase> {};

TEST_P(GetConfigs, DecodesTheReply) {
    const ConfigsCase& c = GetParam();
    Fixture f;
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, c.body)));
    const auto config = runTask(f.request.getConfigs());
    // Separates "no config" from "a config with unset fields": an empty body and a literal null
    // both give nullopt without an error, whereas {"tun":{}} gives a Config.
    ASSERT_EQ(config.has_value(), c.present) << c.name;
    if (config) {
        EXPECT_EQ(config->mode, c.mode) << c.name;
        // Flattens two levels of optional: a missing tun and a tun without enable both compare as
        // nullopt here.
        EXPECT_EQ(config->tun ? config->tun->enable : std::nullopt, c.tunEnable) << c.name;
    }
}

// The full case also carries an unknown key x, which must be ignored. Mode names are matched by
// exact case: "Global" decodes, while "rule" leaves mode unset and the rest of the reply still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Replies, GetConfigs,
    ::testing::Values(
        ConfigsCase{"empty body", "", false, std::nullopt, std::nullopt},
        ConfigsCase{"null", "null", false, std::nullopt, std::nullopt},
        ConfigsCase{"full",
                    "{\"mixed-port\":7890,\"mode\":\"Global\",\"tun\":{\"enable\":true},\"x\":1}",
                    true, Mode::Global, true},
        ConfigsCase{"lower-case mode", "{\"mode\":\"rule\"}", true, std::nullopt, std::nullopt},
        ConfigsCase{"tun without enable", "{\"tun\":{}}", true, std::nullopt, std::nullopt}),
    [](const auto& info) {
        // gtest accepts letters, digits and underscores in parameter names, so "lower-case mode"
        // becomes lower_case_mode.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Both replies have status 200 and still end as badResponse. The first is not JSON; the second is
// valid JSON whose proxy entry cannot be decoded, so a decoding failure reaches callers in the
// same form as a bad status.
TEST(Request, UndecodableRepliesFail) {
    Fixture f;
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{not json")));
    EXPECT_EQ(expectRequestError(f.request.getConfigs()).kind(), RequestError::Kind::badResponse);
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(
        200, "{\"proxies\":{\"G\":{\"name\":\"G\",\"type\":\"LoadBalance\",\"all\":[]}}}")));
    EXPECT_EQ(expectRequestError(f.request.getProxies()).kind(), RequestError::Kind::badResponse);
}

TEST(Request, VersionAndDelayReadTheirKey) {
    Fixture f;
    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{\"version\":\"1.2.3\"}")));
    EXPECT_EQ(runTask(f.request.getClashVersion()), QStringLiteral("1.2.3"));
    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{\"meta\":true}")));
    // A reply without the version key is no error; the caller gets nullopt.
    EXPECT_EQ(runTask(f.request.getClashVersion()), std::nullopt);
    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{\"delay\":123}")));
    // The slash in "a/b" must be sent as %2F, or the name would split into two path segments. The
    // test address is escaped in the same way, colon and slashes included, so that it stays a
    // single query value.
    EXPECT_EQ(runTask(f.request.getProxyDelay(QStringLiteral("a/b"),
                                              QStringLiteral("http://x/generate_204"))),
              123);
    EXPECT_EQ(f.server.requests().last().target,
              QByteArray("/proxies/a%2Fb/delay?timeout=2900&url=http%3A%2F%2Fx%2Fgenerate_204"));
    f.server.setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(200, "{\"message\":\"x\"}")));
    EXPECT_EQ(runTask(f.request.getProxyDelay(QStringLiteral("a"), QStringLiteral("u"))),
              std::nullopt);
}

// Relies on the 5 s receive timeout in the controller settings. The reply is held back for 7 s, so
// the timeout wins by about two seconds, and the test takes roughly five seconds to run.
TEST(Request, SlowDelayTestFailsOnTheFiveSecondReceiveTimeout) {
    Fixture f;
    f.server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
        // The socket is the timer's context object: if the connection is gone before 7 s have
        // passed, the callback is dropped and does not write to a deleted socket.
        QTimer::singleShot(7000, socket, [socket] {
            socket->write(ScriptedHttpServer::response(200, "{\"delay\":1}"));
        });
    });
    const RequestError error = expectRequestError(
        f.request.getProxyDelay(QStringLiteral("p"), QStringLiteral("http://x/")));
    EXPECT_EQ(error.kind(), RequestError::Kind::receiveTimeout);
}

// --- streams ---

class StreamServer {
public:
    // Listens on port 0, which lets the system pick a free port; address() reads the chosen one
    // back. The connection handler records the path before the socket, so a test that waits for a
    // socket can rely on its path being there, and paths[i] belongs to sockets[i].
    StreamServer() : _server(QStringLiteral("test"), QWebSocketServer::NonSecureMode) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            // Drains the queue until nextPendingConnection returns null, so several clients
            // waiting behind one signal are not missed.
            while (QWebSocket* socket = _server.nextPendingConnection()) {
                // Adds the question mark only when there is a query, giving "/logs?level=warning"
                // but plain "/traffic".
                paths.append(socket->requestUrl().path() +
                             (socket->requestUrl().hasQuery()
                                  ? QStringLiteral("?") + socket->requestUrl().query()
                                  : QString()));
                sockets.append(socket);
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    QStringList paths;
    // Not owned by this list: the sockets are children of _server and are deleted with it.
    QList<QWebSocket*> sockets;

private:
    // Declared last, so it is built after the two lists its handler appends to and destroyed
    // before them.
    QWebSocketServer _server;
};

// Sends four messages over one connection and expects three lines and one error, which shows that
// the stream survives a message it cannot decode.
TEST(Streams, LogLinesAreStampedOnArrivalAndErrorsDoNotEndTheStream) {
    StreamServer server;
    Request request(server.address(), QUrl());
    auto stream = request.logs(LogLevel::warning);
    QObject context;
    QList<std::optional<LogData>> lines;
    QStringList errors;
    // Errors arrive as exception pointers, so the handler rethrows them to get at the text. An
    // exception not derived from std::exception would escape from it.
    stream->listen(
        &context, [&](std::optional<LogData> line) { lines.append(line); },
        [&](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errors.append(QString::fromUtf8(e.what()));
            }
        });
    // The connection is made while the event loop spins; without this wait, indexing sockets[0]
    // below would be out of range.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !server.sockets.isEmpty(); }));
    EXPECT_EQ(server.paths, QStringList{QStringLiteral("/logs?level=warning")});
    // Taken before the first message is sent, so that before and after enclose the moment of
    // arrival.
    const QDateTime before = QDateTime::currentDateTime();
    // Carries its own time from 2001. The bounds checked below hold only if that value is replaced
    // by the time of arrival.
    server.sockets[0]->sendTextMessage(QStringLiteral(
        "{\"type\":\"info\",\"payload\":\"one\",\"time\":\"2001-01-01 00:00:00.000\"}"));
    // The upper-case level does not match a LogLevel, so this message goes to the error handler
    // and adds nothing to lines.
    server.sockets[0]->sendTextMessage(
        QStringLiteral("{\"type\":\"INFO\",\"payload\":\"bad level\"}"));
    // A JSON null is not an error: it is delivered as a line without a value and becomes lines[1].
    server.sockets[0]->sendTextMessage(QStringLiteral("null"));
    server.sockets[0]->sendTextMessage(QStringLiteral("{\"type\":\"error\",\"payload\":\"two\"}"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return lines.size() == 3; }));
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(lines[0].has_value());
    EXPECT_EQ(lines[0]->payload, QStringLiteral("one"));
    ASSERT_TRUE(lines[0]->time.has_value());
    EXPECT_GE(*lines[0]->time, before);
    EXPECT_LE(*lines[0]->time, after);
    EXPECT_FALSE(lines[1].has_value());
    EXPECT_EQ(lines[2]->type, LogLevel::error);
    EXPECT_EQ(errors.size(), 1);
}

// Covers both ways a stream ends: first the server closes the connection, then the listener
// cancels. Both halves share one Request and one server, which is why the second stream is socket
// 1.
TEST(Streams, CancelSilencesAndNothingReconnects) {
    StreamServer server;
    Request request(server.address(), QUrl());
    auto stream = request.traffic();
    QObject context;
    QList<NetSpeed> samples;
    bool done = false;
    stream->listen(
        &context, [&](std::optional<NetSpeed> s) { samples.append(s.value_or(NetSpeed{})); }, {},
        [&] { done = true; });
    ASSERT_TRUE(testsupport::spinUntil([&] { return !server.sockets.isEmpty(); }));
    EXPECT_EQ(server.paths, QStringList{QStringLiteral("/traffic")});
    server.sockets[0]->sendTextMessage(QStringLiteral("{\"up\":5}"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return samples.size() == 1; }));
    // The message has no down value, which must read as 0 and not reject the sample.
    EXPECT_EQ(samples[0], (NetSpeed{5, 0}));
    server.sockets[0]->close();
    ASSERT_TRUE(testsupport::spinUntil([&] { return done; }));
    // The done callback alone would not reveal a reconnect, so the loop keeps running for a while
    // before the connections are counted.
    testsupport::spin(300ms);
    EXPECT_EQ(server.sockets.size(), 1);  // no second connection

    auto second = request.connections();
    QList<Snapshot> snapshots;
    // A null would be turned into an empty snapshot, so any delivery at all makes the list
    // non-empty and shows up in the final check.
    second->listen(&context, [&](std::optional<Snapshot> s) {
        snapshots.append(s.value_or(Snapshot::empty()));
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.sockets.size() == 2; }));
    EXPECT_EQ(server.paths.last(), QStringLiteral("/connections"));
    // Cancelled before the server sends. The message that follows is a well-formed snapshot, so an
    // empty list can't be put down to a decoding failure.
    second->cancel();
    server.sockets[1]->sendTextMessage(
        QStringLiteral("{\"uploadTotal\":1,\"downloadTotal\":2,\"connections\":[]}"));
    testsupport::spin(300ms);
    EXPECT_TRUE(snapshots.isEmpty());
}

TEST(Streams, RefusedConnectionIsAnErrorEvent) {
    quint16 port = 0;
    {
        // Lives just long enough to obtain a port number. Once the block ends nothing listens
        // there, so connecting is refused at once instead of running into a timeout.
        ScriptedHttpServer gone;
        port = gone.port();
    }
    Request request(QStringLiteral("127.0.0.1:%1").arg(port), QUrl());
    auto stream = request.logs(LogLevel::info);
    QObject context;
    int errors = 0;
    stream->listen(
        &context, [](std::optional<LogData>) {}, [&](const std::exception_ptr&) { ++errors; });
    // A refused connection must come through the error callback; neither building the stream nor
    // listen may throw.
    ASSERT_TRUE(testsupport::spinUntil([&] { return errors > 0; }));
    EXPECT_EQ(errors, 1);
}

// --- subscription download ---

struct DispositionCase {
    const char* header;
    const char* name;
};

class DisplayName : public ::testing::TestWithParam<DispositionCase> {};

// Both sides go through fromUtf8 because some expected names are not ASCII.
TEST_P(DisplayName, FromContentDisposition) {
    EXPECT_EQ(SubscriptionHeaders::displayName(QString::fromUtf8(GetParam().header)),
              QString::fromUtf8(GetParam().name))
        << GetParam().header;
}

// When both forms are present the later one wins, whichever it is. In filename* the text up to the
// second quote is charset and language and is dropped, the rest is percent-decoded: utf-8'zh'x%2By
// gives x+y. Without quotes the whole value is decoded. No usable parameter gives an empty name,
// and a name with path parts is returned unchanged, so callers must not use it as a path.
INSTANTIATE_TEST_SUITE_P(
    Headers, DisplayName,
    ::testing::Values(
        DispositionCase{"attachment; filename=plain.yaml", "plain.yaml"},
        DispositionCase{"attachment; filename=\"quoted; name.yaml\"", "quoted; name.yaml"},
        DispositionCase{"attachment; filename=a.yaml; filename*=UTF-8''%E6%9C%BA%E5%9C%BA", "机场"},
        DispositionCase{"attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA; filename=a.yaml",
                        "a.yaml"},
        DispositionCase{"attachment; FILENAME*=utf-8'zh'x%2By", "x+y"},
        DispositionCase{"attachment; filename*=no-quote%20here", "no-quote here"},
        DispositionCase{"attachment; filename*", ""},
        DispositionCase{"attachment; filename=../../etc/passwd", "../../etc/passwd"},
        DispositionCase{"inline", ""}, DispositionCase{"attachment; name=x", ""}));

// E6 opens a three-byte UTF-8 sequence but only 9C follows, and zz is not hexadecimal. Both must
// throw HeaderError, not yield an empty or patched-up name.
TEST(DisplayName, UndecodableFilenameStarFails) {
    EXPECT_THROW(
        SubscriptionHeaders::displayName(QStringLiteral("attachment; filename*=UTF-8''%E6%9C")),
        HeaderError);
    EXPECT_THROW(
        SubscriptionHeaders::displayName(QStringLiteral("attachment; filename*=UTF-8''%zz")),
        HeaderError);
}

// dir must be declared before profilesDir, whose path is built from it. The profiles folder is
// named here but not created; that is left to getSubscribe. The temporary directory removes its
// contents with the fixture.
struct SubscribeFixture {
    ScriptedHttpServer server;
    Request request{server.address(), QUrl()};
    QTemporaryDir dir;
    QString profilesDir = dir.filePath(QStringLiteral("profiles"));

    // Replaces the previous handler, so a test may call it again to change what the next download
    // gets.
    void answer(const QList<QPair<QByteArray, QByteArray>>& headers,
                const QByteArray& body = "proxies: []\n") {
        server.setHandler(
            ScriptedHttpServer::always(ScriptedHttpServer::response(200, body, headers)));
    }
    // The defaults, an empty name and interval 0, count as not given, and so leave room for the
    // values from the headers. The query holds a token that must stay out of error texts.
    ProfileURL profile(const QString& name = {}, qint64 interval = 0) const {
        ProfileURL p;
        p.url = server.url(QStringLiteral("/sub?token=1"));
        p.name = name;
        p.interval = interval;
        return p;
    }
    // Also empty when the folder does not exist. Subfolders and hidden files are not listed.
    QStringList files() const { return QDir(profilesDir).entryList(QDir::Files); }
};

TEST(GetSubscribe, FillsTheRecordFromTheHeaders) {
    SubscribeFixture f;
    f.answer({{"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA"},
              {"Subscription-Userinfo", "upload=1; download=2; total=10; expire=100"},
              {"Profile-Update-Interval", "24"}});
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const ProfileURL result = runTask(f.request.getSubscribe(f.profile(), f.profilesDir));
    EXPECT_EQ(result.name, QStringLiteral("机场"));
    ASSERT_TRUE(result.userinfo);
    EXPECT_EQ(result.userinfo->total, 10);
    EXPECT_EQ(result.userinfo->expire, 100);
    EXPECT_EQ(result.interval, 24);
    EXPECT_TRUE(result.file.endsWith(QStringLiteral(".yaml")));
    // Cutting the five characters of ".yaml" leaves the creation time in milliseconds. Text that
    // is not a number would convert to 0 and fail the comparison below.
    const qint64 ms = result.file.chopped(5).toLongLong();
    EXPECT_GE(ms, before);
    // The file name and the record's time must come from one reading of the clock; two readings
    // could differ by a millisecond.
    EXPECT_EQ(result.time.toMSecsSinceEpoch(), ms);
    EXPECT_EQ(f.files(), QStringList{result.file});
    EXPECT_EQ(f.server.requests()[0].header("user-agent"), QByteArray("Tidewire"));
}

TEST(GetSubscribe, NamesFallBackToTheFileAndKeepGivenValues) {
    SubscribeFixture f;
    f.answer({{"Profile-Update-Interval", "24"}});
    const ProfileURL plain = runTask(f.request.getSubscribe(f.profile(), f.profilesDir));
    // With neither a given name nor a Content-Disposition header, the generated file name serves
    // as the profile name.
    EXPECT_EQ(plain.name, plain.file);
    EXPECT_FALSE(plain.userinfo);

    f.answer({{"Content-Disposition", "attachment; filename=server.yaml"},
              {"Profile-Update-Interval", "48"}});
    const ProfileURL named =
        runTask(f.request.getSubscribe(f.profile(QStringLiteral("mine"), 24), f.profilesDir));
    // Values already in the profile win over the headers: "mine" over server.yaml, and interval 24
    // over the 48 the server sends.
    EXPECT_EQ(named.name, QStringLiteral("mine"));
    EXPECT_EQ(named.interval, 24);
}

// The server's name ends up in the record as plain text, while the file on disk gets its generated
// name, so the dots and slashes have no effect on where it is written.
TEST(GetSubscribe, ServerNamesNeverBecomePaths) {
    SubscribeFixture f;
    f.answer({{"Content-Disposition", "attachment; filename=\"../../escape.yaml\""}});
    const ProfileURL result = runTask(f.request.getSubscribe(f.profile(), f.profilesDir));
    EXPECT_EQ(result.name, QStringLiteral("../../escape.yaml"));
    EXPECT_EQ(f.files(), QStringList{result.file});
    EXPECT_FALSE(QFile::exists(f.dir.filePath(QStringLiteral("escape.yaml"))));
}

struct BadHeaderCase {
    const char* name;
    // A list of pairs and not a map, because some cases must send the same header name twice.
    QList<QPair<QByteArray, QByteArray>> headers;
};

class GetSubscribeFails : public ::testing::TestWithParam<BadHeaderCase> {};

// Accepts any exception type, as the cases fail in different header readers.
TEST_P(GetSubscribeFails, OnHeaders) {
    SubscribeFixture f;
    f.answer(GetParam().headers);
    EXPECT_ANY_THROW(runTask(f.request.getSubscribe(f.profile(), f.profilesDir)))
        << GetParam().name;
    // The download itself succeeded; its file stays without a record.
    EXPECT_EQ(f.files().size(), 1);
}

// A repeated header is an error even where one of its values alone would do, such as 24 and 12:
// there is no rule for choosing between them. FF and FE cannot occur in UTF-8, so the last case
// fails in decoding.
INSTANTIATE_TEST_SUITE_P(
    Headers, GetSubscribeFails,
    ::testing::Values(
        BadHeaderCase{"interval text", {{"Profile-Update-Interval", "daily"}}},
        BadHeaderCase{"interval twice",
                      {{"Profile-Update-Interval", "24"}, {"Profile-Update-Interval", "12"}}},
        BadHeaderCase{"userinfo twice",
                      {{"Subscription-Userinfo", "upload=1; total=2"},
                       {"Subscription-Userinfo", "upload=3"}}},
        BadHeaderCase{"disposition twice",
                      {{"Content-Disposition", "attachment; filename=a"},
                       {"Content-Disposition", "attachment; filename=b"}}},
        BadHeaderCase{"bad filename*",
                      {{"Content-Disposition", "attachment; filename*=UTF-8''%FF%FE"}}}),
    [](const auto& info) {
        // Makes valid gtest names: "bad filename*" becomes bad_filenameS.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), '*', 'S');
        return name;
    });

TEST(GetSubscribe, FailedDownloadAddsNoFile) {
    SubscribeFixture f;
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(403, "no")));
    EXPECT_THROW(runTask(f.request.getSubscribe(f.profile(), f.profilesDir)), RequestError);
    EXPECT_TRUE(f.files().isEmpty());
    ProfileURL local = f.profile();
    // An address with a scheme other than HTTP must be refused with the same error type, and not
    // be read from the local disk.
    local.url = QStringLiteral("file:///etc/passwd");
    EXPECT_THROW(runTask(f.request.getSubscribe(local, f.profilesDir)), RequestError);
    // Stricter than the empty listing above, which a missing folder would also give: after two
    // failures the folder itself must not have been created.
    EXPECT_FALSE(QDir(f.profilesDir).exists());
}

TEST(GetSubscribe, BehindRedirectsTakesTheFinalHeadersOnce) {
    SubscribeFixture f;
    // The redirects carry the same three headers as the final reply, with other values. If the
    // client merged the headers of the hops, they would count as repeated and the download would
    // throw; if it kept the first ones, the total would be 9 and the interval 1.
    const QList<QPair<QByteArray, QByteArray>> redirectHeaders{
        {"Content-Disposition", "attachment; filename=redirect.yaml"},
        {"Subscription-Userinfo", "upload=9; total=9"},
        {"Profile-Update-Interval", "1"}};
    f.server.setHandler([&](const RecordedRequest& r, QTcpSocket* socket) {
        if (r.target.startsWith("/sub")) {
            // Works on a copy, since Location differs between the two hops and the shared list
            // must stay as it is.
            auto headers = redirectHeaders;
            headers.append({QByteArray("Location"), QByteArray("/cdn/a")});
            socket->write(ScriptedHttpServer::response(302, "", headers));
        } else if (r.target == "/cdn/a") {
            auto headers = redirectHeaders;
            // This hop gives an absolute address while the first gives a bare path, so both ways
            // of resolving Location are used.
            headers.append(
                {QByteArray("Location"), f.server.url(QStringLiteral("/cdn/b")).toLatin1()});
            socket->write(ScriptedHttpServer::response(307, "", headers));
        } else {
            socket->write(ScriptedHttpServer::response(
                200, "proxies: []\n",
                {{"Content-Disposition", "attachment; filename=final.yaml"},
                 {"Subscription-Userinfo", "upload=1; download=2; total=10"},
                 {"Profile-Update-Interval", "24"}}));
        }
    });
    const ProfileURL result = runTask(f.request.getSubscribe(f.profile(), f.profilesDir));
    EXPECT_EQ(result.name, QStringLiteral("final.yaml"));
    ASSERT_TRUE(result.userinfo);
    EXPECT_EQ(result.userinfo->total, 10);
    EXPECT_EQ(result.interval, 24);
    EXPECT_EQ(f.files(), QStringList{result.file});
    // One request per hop: /sub, /cdn/a and /cdn/b.
    EXPECT_EQ(f.server.requests().size(), 3);
}

// Characters not allowed in a URL are escaped on the way out: the bar becomes %7C, the blank %20
// and the braces %7B and %7D. The delimiters ?, = and & must stay as they are, or the server would
// see a different query.
TEST(GetSubscribe, AddressWithRawCharactersIsDownloaded) {
    SubscribeFixture f;
    f.answer({});
    ProfileURL profile = f.profile();
    profile.url = f.server.url(QStringLiteral("/sub|x y?target=clash&url=a|b c{d}"));
    const ProfileURL result = runTask(f.request.getSubscribe(profile, f.profilesDir));
    EXPECT_EQ(f.files(), QStringList{result.file});
    ASSERT_EQ(f.server.requests().size(), 1);
    EXPECT_EQ(f.server.requests()[0].target,
              QByteArray("/sub%7Cx%20y?target=clash&url=a%7Cb%20c%7Bd%7D"));
}

struct CommaCase {
    const char* name;
    QList<QPair<QByteArray, QByteArray>> headers;
    const char* profileName;
    // nullopt where the value in the header is not a whole number.
    std::optional<qint64> download;
};

class GetSubscribeComma : public ::testing::TestWithParam<CommaCase> {};

// A comma inside one header line must not be taken for a join of two headers, which would cut the
// name short or trip the check for repeats. In the last case "2,5" leaves download unset, while
// total, which comes after it, is still read as 10.
TEST_P(GetSubscribeComma, SingleLineIsOneHeader) {
    SubscribeFixture f;
    f.answer(GetParam().headers);
    const ProfileURL result = runTask(f.request.getSubscribe(f.profile(), f.profilesDir));
    EXPECT_EQ(result.name, QString::fromUtf8(GetParam().profileName));
    ASSERT_TRUE(result.userinfo);
    EXPECT_EQ(result.userinfo->download, GetParam().download);
    EXPECT_EQ(result.userinfo->total, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, GetSubscribeComma,
    ::testing::Values(CommaCase{"unquoted comma",
                                {{"Content-Disposition", "attachment; filename=a,b.yaml"},
                                 {"Subscription-Userinfo", "upload=1; download=2; total=10"}},
                                "a,b.yaml",
                                2},
                      CommaCase{"unquoted comma and blank",
                                {{"Content-Disposition", "attachment; filename=a, b.yaml"},
                                 {"Subscription-Userinfo", "upload=1; download=2; total=10"}},
                                "a, b.yaml",
                                2},
                      CommaCase{
                          "comma in a userinfo value",
                          {{"Content-Disposition", "attachment; filename=\"x, attachment; y\""},
                           {"Subscription-Userinfo", "upload=1; download=2,5; total=10"}},
                          "x, attachment; y",
                          std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The failed address is /sub?token=1. The message must still name it up to the path, so a user can
// tell which subscription failed, but has to leave out the query.
TEST(GetSubscribe, FailureTextsHideTheToken) {
    SubscribeFixture f;
    f.server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(403, "no")));
    const RequestError error =
        expectRequestError(f.request.getSubscribe(f.profile(), f.profilesDir));
    EXPECT_FALSE(error.message().contains(QStringLiteral("token")));
    EXPECT_TRUE(error.message().contains(f.server.url(QStringLiteral("/sub"))));
}

}  // namespace
