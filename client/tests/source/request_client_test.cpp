// HttpClient against scripted loopback servers: status rules, both time-outs, downloads with
// their progress totals, partial files and address checks.
#include "app/source/request_client.h"
#include "run_task.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

HttpClientOptions options(const ScriptedHttpServer& server, std::chrono::milliseconds connect = 2s,
                          std::chrono::milliseconds receive = 2s) {
    HttpClientOptions result;
    result.baseUrl = QUrl(QStringLiteral("http://") + server.address());
    result.connectTimeout = connect;
    result.receiveTimeout = receive;
    result.useProxy = false;
    return result;
}

RequestError expectFailure(QCoro::Task<HttpResponse> task) {
    try {
        runTask(std::move(task));
    } catch (const RequestError& error) {
        return error;
    }
    ADD_FAILURE() << "the request did not fail";
    return RequestError(RequestError::Kind::unknown, QStringLiteral("no failure"));
}

struct StatusCase {
    int status;
    bool succeeds;
};

class StatusRule : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusRule, OnlyTwoHundredsSucceed) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(
        ScriptedHttpServer::response(GetParam().status, "{\"message\":\"why\"}",
                                     {{"Content-Type", "application/json"}}, "Reason")));
    HttpClient client(options(server));
    auto task = client.send("GET", client.url(QStringLiteral("/configs")));
    if (GetParam().succeeds) {
        const HttpResponse response = runTask(std::move(task));
        EXPECT_EQ(response.statusCode, GetParam().status);
    } else {
        const RequestError error = expectFailure(std::move(task));
        EXPECT_EQ(error.kind(), RequestError::Kind::badResponse);
        ASSERT_TRUE(error.response().has_value());
        EXPECT_EQ(error.response()->statusCode, GetParam().status);
        EXPECT_EQ(error.response()->statusMessage, QStringLiteral("Reason"));
        EXPECT_EQ(error.response()->body, QByteArray("{\"message\":\"why\"}"));
        EXPECT_EQ(error.response()->header("content-type"), QByteArray("application/json"));
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusRule,
                         ::testing::Values(StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{299, true}, StatusCase{300, false},
                                           StatusCase{418, false}, StatusCase{400, false},
                                           StatusCase{404, false}, StatusCase{500, false},
                                           StatusCase{503, false}));

TEST(HttpClient, NoContentGivesAnEmptyBody) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always("HTTP/1.1 204 No Content\r\n\r\n"));
    HttpClient client(options(server));
    const HttpResponse response =
        runTask(client.send("PATCH", client.url(QStringLiteral("/configs")), "{}"));
    EXPECT_EQ(response.statusCode, 204);
    EXPECT_TRUE(response.body.isEmpty());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, QByteArray("PATCH"));
    EXPECT_EQ(server.requests()[0].body, QByteArray("{}"));
    EXPECT_EQ(server.requests()[0].header("content-type"), QByteArray("application/json"));
}

TEST(HttpClient, RefusedConnectionIsAConnectionError) {
    quint16 port = 0;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    HttpClientOptions opts;
    opts.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    opts.connectTimeout = 2s;
    opts.useProxy = false;
    HttpClient client(opts);
    const RequestError error = expectFailure(client.send("GET", client.url(QStringLiteral("/"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::connectionError);
    EXPECT_FALSE(error.response().has_value());
}

TEST(HttpClient, SilentServerFailsOnTheReceiveTimeout) {
    ScriptedHttpServer server;
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket*) {});
    HttpClient client(options(server, 2s, 400ms));
    const RequestError error =
        expectFailure(client.send("GET", client.url(QStringLiteral("/slow"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::receiveTimeout);
}

TEST(HttpClient, SlowButSteadyBodyIsNotATimeout) {
    ScriptedHttpServer server;
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        for (int i = 1; i <= 6; ++i) {
            QTimer::singleShot(i * 150, socket, [socket] { socket->write("x"); });
        }
    });
    // The whole reply takes about 900 ms; no gap is longer than the 400 ms receive time-out.
    HttpClient client(options(server, 2s, 400ms));
    const HttpResponse response =
        runTask(client.send("GET", client.url(QStringLiteral("/trickle"))));
    EXPECT_EQ(response.body, QByteArray("xxxxxx"));
}

TEST(HttpClient, HeadersThenSilenceFailsOnTheReceiveTimeout) {
    ScriptedHttpServer server;
    server.setHandler(
        ScriptedHttpServer::always("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    HttpClient client(options(server, 2s, 400ms));
    const RequestError error =
        expectFailure(client.send("GET", client.url(QStringLiteral("/stall"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::receiveTimeout);
}

// A listening socket with a backlog of 0 that is already full: the kernel drops further SYNs,
// so a connect to it hangs until the client gives up.
class FullBacklog {
public:
    FullBacklog() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_listener, 0);
        socklen_t len = sizeof addr;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        for (int& filler : _fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        testsupport::spin(100ms);
    }
    ~FullBacklog() {
        for (int filler : _fillers) {
            ::close(filler);
        }
        ::close(_listener);
    }
    quint16 port() const { return _port; }

private:
    int _listener = -1;
    int _fillers[4] = {-1, -1, -1, -1};
    quint16 _port = 0;
};

TEST(HttpClient, UnansweredConnectFailsOnTheConnectTimeout) {
    FullBacklog backlog;
    HttpClientOptions opts;
    opts.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(backlog.port()));
    opts.connectTimeout = 400ms;
    opts.receiveTimeout = 5s;
    opts.useProxy = false;
    HttpClient client(opts);
    const RequestError error = expectFailure(client.send("GET", client.url(QStringLiteral("/"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::connectionTimeout);
}

TEST(HttpClient, UrlEncodesSegmentsAndQueryValues) {
    ScriptedHttpServer server;
    HttpClient client(options(server));
    const QUrl url = client.url(
        QStringLiteral("/proxies/") + HttpClient::encodeSegment(QStringLiteral("香港 01/a?b#c%d")) +
            QStringLiteral("/delay"),
        {{QStringLiteral("timeout"), QStringLiteral("2900")},
         {QStringLiteral("url"), QStringLiteral("http://www.gstatic.com/generate_204?a=1&b=2")}});
    runTask(client.send("GET", url));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].target,
              QByteArray("/proxies/%E9%A6%99%E6%B8%AF%2001%2Fa%3Fb%23c%25d/delay?timeout=2900&url="
                         "http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204%3Fa%3D1%26b%3D2"));
}

TEST(HttpClient, DefaultHeadersAreSent) {
    ScriptedHttpServer server;
    HttpClientOptions opts = options(server);
    opts.headers = {{"User-Agent", "Tidewire"}};
    HttpClient client(opts);
    runTask(client.send("GET", client.url(QStringLiteral("/"))));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("user-agent"), QByteArray("Tidewire"));
}

// --- downloads ---

struct ProgressLog {
    QList<QPair<qint64, qint64>> calls;
    HttpClient::Progress callback() {
        return [this](qint64 received, qint64 total) { calls.append({received, total}); };
    }
};

TEST(Download, StreamsIntoNewFoldersWithTheAnnouncedTotal) {
    ScriptedHttpServer server;
    const QByteArray body(100000, 'p');
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, body)));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/Country.mmdb"));
    HttpClient client(options(server));
    ProgressLog progress;
    const HttpResponse response = runTask(
        client.download(QUrl(server.url(QStringLiteral("/mmdb"))), path, progress.callback()));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(readFile(path), body);
    ASSERT_FALSE(progress.calls.isEmpty());
    EXPECT_EQ(progress.calls.last(), (QPair<qint64, qint64>{100000, 100000}));
    for (const auto& [received, total] : progress.calls) {
        EXPECT_EQ(total, 100000);
        EXPECT_LE(received, 100000);
    }
}

struct TotalCase {
    const char* name;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool gzipBody;
    qint64 expectedTotal;
};

class AnnouncedTotal : public ::testing::TestWithParam<TotalCase> {};

TEST_P(AnnouncedTotal, FollowsLengthAndEncoding) {
    const TotalCase& c = GetParam();
    const QByteArray plain = readFile(QStringLiteral(TEST_DATA_DIR "/profile.yaml"));
    const QByteArray gz = readFile(QStringLiteral(TEST_DATA_DIR "/profile.yaml.gz"));
    const QByteArray wire = c.gzipBody ? gz : plain;
    QByteArray reply = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : c.headers) {
        reply += name + ": " + value + "\r\n";
    }
    const bool chunked = !c.headers.contains({"Content-Length", QByteArray::number(wire.size())});
    if (chunked) {
        reply += "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(wire.size(), 16) +
                 "\r\n" + wire + "\r\n0\r\n\r\n";
    } else {
        reply += "\r\n" + wire;
    }
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(reply));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.yaml"));
    HttpClient client(options(server));
    ProgressLog progress;
    runTask(client.download(QUrl(server.url(QStringLiteral("/p"))), path, progress.callback()));
    EXPECT_EQ(readFile(path), plain) << c.name;
    ASSERT_FALSE(progress.calls.isEmpty()) << c.name;
    for (const auto& call : progress.calls) {
        EXPECT_EQ(call.second, c.expectedTotal) << c.name;
    }
    EXPECT_EQ(progress.calls.last().first, plain.size()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AnnouncedTotal,
    ::testing::Values(
        TotalCase{"length", {{"Content-Length", "3600"}}, false, 3600},
        TotalCase{"chunked", {}, false, -1},
        TotalCase{"gzip", {{"Content-Encoding", "gzip"}, {"Content-Length", "64"}}, true, -1},
        TotalCase{"gzip chunked", {{"Content-Encoding", "gzip"}}, true, -1}));

TEST(Download, ErrorStatusWritesNothingAndKeepsTheOldFile) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(404, "not here")));
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("new/file.yaml"));
    const QString old = dir.filePath(QStringLiteral("old.yaml"));
    writeFile(old, "old content");
    HttpClient client(options(server));
    EXPECT_EQ(expectFailure(client.download(QUrl(server.url(QStringLiteral("/x"))), fresh)).kind(),
              RequestError::Kind::badResponse);
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("new"))).exists());
    const RequestError error =
        expectFailure(client.download(QUrl(server.url(QStringLiteral("/x"))), old));
    ASSERT_TRUE(error.response().has_value());
    EXPECT_EQ(error.response()->body, QByteArray("not here"));
    EXPECT_EQ(readFile(old), QByteArray("old content"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("old.yaml")});
}

TEST(Download, TruncatedBodyLeavesNoPartialFile) {
    ScriptedHttpServer server;
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + QByteArray(400, 'x'));
        socket->flush();
        QTimer::singleShot(50, socket, [socket] { socket->disconnectFromHost(); });
    });
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.yaml"));
    const QString old = dir.filePath(QStringLiteral("old.yaml"));
    writeFile(old, "old content");
    HttpClient client(options(server));
    const RequestError first =
        expectFailure(client.download(QUrl(server.url(QStringLiteral("/x"))), fresh));
    EXPECT_EQ(first.kind(), RequestError::Kind::connectionError);
    EXPECT_FALSE(QFile::exists(fresh));
    expectFailure(client.download(QUrl(server.url(QStringLiteral("/x"))), old));
    EXPECT_EQ(readFile(old), QByteArray("old content"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("old.yaml")});
}

TEST(Download, ReplacesAnExistingFile) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "new")));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Country.mmdb"));
    writeFile(path, "an older and longer content");
    HttpClient client(options(server));
    runTask(client.download(QUrl(server.url(QStringLiteral("/x"))), path));
    EXPECT_EQ(readFile(path), QByteArray("new"));
}

class RefusedAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedAddress, FailsBeforeOpeningAnything) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/out.yaml"));
    HttpClientOptions opts;
    HttpClient client(opts);
    const RequestError error =
        expectFailure(client.download(QUrl(QString::fromUtf8(GetParam())), path));
    EXPECT_TRUE(error.message().contains(QStringLiteral("http"))) << error.message().toStdString();
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("sub"))).exists());
}

INSTANTIATE_TEST_SUITE_P(Schemes, RefusedAddress,
                         ::testing::Values("file:///etc/passwd", "qrc:/main.qml",
                                           "data:text/plain,hello", "//server/share/profile.yaml",
                                           "\\\\server\\share\\profile.yaml", "ftp://127.0.0.1/x",
                                           "", "http://"));

}  // namespace
