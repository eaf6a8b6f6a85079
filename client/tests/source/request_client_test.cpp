// HttpClient against scripted loopback servers: status rules, both time-outs, downloads with
// their progress totals, partial files and address checks, redirects (plain and TLS), and
// addresses kept out of error texts.
#include "app/source/request_client.h"
#include "app/exceptions/error_text.h"
#include "app/pages/profiles/profile_guard.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "tls_certificate.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;

namespace {

// The "<missing>" marker keeps a file that can't be opened apart from one that exists but is
// empty, so a comparison with expected content fails on a missing file even when the expected
// content is empty.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The parent folder must already exist, since nothing here creates it. The ASSERT returns from
// this helper alone: the calling test is marked as failed but goes on. The bytes reach the disk
// when `file` is destroyed, so a caller may read the path as soon as this returns.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Points the client at the scripted server, with time-outs short enough that a hanging request
// ends its test within seconds. Tests of a time-out pass a smaller `receive` than `connect`, so
// that the kind of the error tells which of the two ran out.
HttpSettings settings(const ScriptedHttpServer& server, std::chrono::milliseconds connect = 2s,
                      std::chrono::milliseconds receive = 2s) {
    HttpSettings result;
    result.baseUrl = QUrl(QStringLiteral("http://") + server.address());
    result.connectTimeout = connect;
    result.receiveTimeout = receive;
    return result;
}

// Runs the task to its end and hands back the RequestError by value, so callers can examine it
// after the handler is left. Another type of exception is not caught here and fails the test by
// itself. When the request succeeds, the failure is recorded without stopping the test, and a
// placeholder of kind `unknown` lets the caller's checks go on.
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

// One canned reply serves both outcomes. A refused status must still carry the whole reply in the
// error: status, reason phrase, body and headers. The header is sent as "Content-Type" and asked
// for as "content-type", so the lookup has to ignore case.
TEST_P(StatusRule, OnlyTwoHundredsSucceed) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(
        ScriptedHttpServer::response(GetParam().status, "{\"message\":\"why\"}",
                                     {{"Content-Type", "application/json"}}, "Reason")));
    HttpClient client;
    const HttpSettings s = settings(server);
    auto task = client.send(s, "GET", s.url(QStringLiteral("/configs")));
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

// 299 and 300 sit on either side of the upper edge of success. The reply has no Location header,
// so 300 here is a plain refused status and not a redirect to follow.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusRule,
                         ::testing::Values(StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{299, true}, StatusCase{300, false},
                                           StatusCase{418, false}, StatusCase{400, false},
                                           StatusCase{404, false}, StatusCase{500, false},
                                           StatusCase{503, false}));

// A 204 reply ends with its headers and has no Content-Length, so the client must finish without
// waiting for a body. The test names no content type for the "{}" it sends, yet the server must
// see application/json: the client adds it for a request with a body.
TEST(HttpClient, NoContentGivesAnEmptyBody) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always("HTTP/1.1 204 No Content\r\n\r\n"));
    HttpClient client;
    const HttpSettings s = settings(server);
    const HttpResponse response =
        runTask(client.send(s, "PATCH", s.url(QStringLiteral("/configs")), "{}"));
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
        // The inner scope is what frees the port: the server takes a port, the number is noted,
        // and its destruction closes the listener. A connect to a loopback port without a listener
        // is refused at once, so the 2 s connect time-out plays no part.
        ScriptedHttpServer gone;
        port = gone.port();
    }
    HttpSettings s;
    s.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    s.connectTimeout = 2s;
    HttpClient client;
    const RequestError error = expectFailure(client.send(s, "GET", s.url(QStringLiteral("/"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::connectionError);
    EXPECT_FALSE(error.response().has_value());
}

TEST(HttpClient, SilentServerFailsOnTheReceiveTimeout) {
    ScriptedHttpServer server;
    // The connection is accepted and the request read, but nothing is written back. The connect
    // phase is therefore over, and the 400 ms receive time-out is the one left to end the request.
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket*) {});
    HttpClient client;
    const HttpSettings s = settings(server, 2s, 400ms);
    const RequestError error = expectFailure(client.send(s, "GET", s.url(QStringLiteral("/slow"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::receiveTimeout);
}

TEST(HttpClient, SlowButSteadyBodyIsNotATimeout) {
    ScriptedHttpServer server;
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        for (int i = 1; i <= 6; ++i) {
            // The socket is the timer's context object, so pending writes are dropped if the
            // socket goes first. A time-out counted from the start of the request would strike at
            // 400 ms, when just the bytes of 150 ms and 300 ms had been sent; the body can arrive
            // whole only if the clock restarts on arriving data.
            QTimer::singleShot(i * 150, socket, [socket] { socket->write("x"); });
        }
    });
    // The whole reply takes about 900 ms; no gap is longer than the 400 ms receive time-out.
    HttpClient client;
    const HttpSettings s = settings(server, 2s, 400ms);
    const HttpResponse response = runTask(client.send(s, "GET", s.url(QStringLiteral("/trickle"))));
    EXPECT_EQ(response.body, QByteArray("xxxxxx"));
}

// The reply promises 100 bytes and delivers 3, leaving 97 outstanding. Data that has begun to
// arrive must not switch the receive time-out off. The connection has to stay open for this
// result: a close in mid-body is a connectionError, as TruncatedBodyLeavesNoPartialFile shows.
TEST(HttpClient, HeadersThenSilenceFailsOnTheReceiveTimeout) {
    ScriptedHttpServer server;
    server.setHandler(
        ScriptedHttpServer::always("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    HttpClient client;
    const HttpSettings s = settings(server, 2s, 400ms);
    const RequestError error =
        expectFailure(client.send(s, "GET", s.url(QStringLiteral("/stall"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::receiveTimeout);
}

// A listening socket with a backlog of 0 that is already full: the kernel drops further SYNs,
// so a connect to it hangs until the client gives up.
class FullBacklog {
public:
    FullBacklog() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then
        // writes the chosen port into this same struct, which the fillers below use as their
        // target.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_listener, 0);
        socklen_t len = sizeof addr;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        // These connections take up the accept queue, which nobody empties because accept is never
        // called. They must be non-blocking: once the queue is full, a blocking connect would hang
        // the constructor just as it is meant to hang the client.
        for (int& filler : _fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        // The non-blocking connects return before their handshakes are over. This pause lets them
        // settle, so that the queue is already full when the client under test makes its attempt.
        testsupport::spin(100ms);
    }
    // The descriptors must stay open for as long as a test relies on the hanging connect, because
    // closing the listener would turn the hang into a refusal. Hence the object has to outlive the
    // request.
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

// The receive time-out is set to 5 s, far above the 400 ms for connecting, so a client that let
// the wrong one govern the connect phase would report another kind and take much longer.
TEST(HttpClient, UnansweredConnectFailsOnTheConnectTimeout) {
    FullBacklog backlog;
    HttpSettings s;
    s.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(backlog.port()));
    s.connectTimeout = 400ms;
    s.receiveTimeout = 5s;
    HttpClient client;
    const RequestError error = expectFailure(client.send(s, "GET", s.url(QStringLiteral("/"))));
    EXPECT_EQ(error.kind(), RequestError::Kind::connectionTimeout);
}

TEST(HttpClient, UrlEncodesSegmentsAndQueryValues) {
    ScriptedHttpServer server;
    HttpClient client;
    const HttpSettings s = settings(server);
    // The segment holds the characters that would otherwise change the address: '/' would start a
    // new segment, '?' the query, '#' a fragment, and a bare '%' would read as an escape. The
    // inner address in the query needs the same care: its "&b=2" must become "%26b%3D2", or the
    // server would see a third parameter called b.
    const QUrl url = s.url(
        QStringLiteral("/proxies/") + HttpClient::encodeSegment(QStringLiteral("香港 01/a?b#c%d")) +
            QStringLiteral("/delay"),
        {{QStringLiteral("timeout"), QStringLiteral("2900")},
         {QStringLiteral("url"), QStringLiteral("http://www.gstatic.com/generate_204?a=1&b=2")}});
    // No handler is set, so this leans on the server's default answer being a success; a refused
    // status would make runTask throw. What matters is the request as it was recorded.
    runTask(client.send(s, "GET", url));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].target,
              QByteArray("/proxies/%E9%A6%99%E6%B8%AF%2001%2Fa%3Fb%23c%25d/delay?timeout=2900&url="
                         "http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204%3Fa%3D1%26b%3D2"));
}

TEST(HttpClient, DefaultHeadersAreSent) {
    ScriptedHttpServer server;
    HttpSettings s = settings(server);
    s.headers = {{"User-Agent", "Tidewire"}};
    HttpClient client;
    runTask(client.send(s, "GET", s.url(QStringLiteral("/"))));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("user-agent"), QByteArray("Tidewire"));
}

// --- downloads ---

struct ProgressLog {
    QList<QPair<qint64, qint64>> calls;
    // The callback holds a pointer to this log, so the log must outlive the download and stay
    // where it is. Calls are kept in order, which lets the tests look at the last one for the
    // final count.
    HttpClient::Progress callback() {
        return [this](qint64 received, qint64 total) { calls.append({received, total}); };
    }
};

// Neither "a" nor "a/b" exists beforehand, so the download has to create the folders itself.
// Progress may come in several calls, but each must carry the total from Content-Length, and the
// last must report 100000 of 100000.
TEST(Download, StreamsIntoNewFoldersWithTheAnnouncedTotal) {
    ScriptedHttpServer server;
    const QByteArray body(100000, 'p');
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, body)));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/Country.mmdb"));
    HttpClient client;
    const HttpSettings s = settings(server);
    ProgressLog progress;
    const HttpResponse response = runTask(
        client.download(s, QUrl(server.url(QStringLiteral("/mmdb"))), path, progress.callback()));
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
    // The total handed to the progress callback; -1 stands for an unknown total.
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
    // The framing is derived from the row: a Content-Length equal to the size of the wire bytes
    // means a plain body, otherwise the body is sent chunked. The lengths in the table, 3600 and
    // 64, must therefore match profile.yaml and profile.yaml.gz. If a data file changed size
    // without its row, the reply would carry a wrong length together with chunked framing.
    const bool chunked = !c.headers.contains({"Content-Length", QByteArray::number(wire.size())});
    if (chunked) {
        // One chunk with its size in hexadecimal, then the empty chunk that ends the body. The
        // 3600 plain bytes are announced as "e10", the 64 packed ones as "40".
        reply += "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(wire.size(), 16) +
                 "\r\n" + wire + "\r\n0\r\n\r\n";
    } else {
        reply += "\r\n" + wire;
    }
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(reply));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.yaml"));
    HttpClient client;
    const HttpSettings s = settings(server);
    ProgressLog progress;
    runTask(client.download(s, QUrl(server.url(QStringLiteral("/p"))), path, progress.callback()));
    // The file is compared with the plain text in the gzip rows too, so the client must unpack the
    // body before writing it.
    EXPECT_EQ(readFile(path), plain) << c.name;
    ASSERT_FALSE(progress.calls.isEmpty()) << c.name;
    for (const auto& call : progress.calls) {
        EXPECT_EQ(call.second, c.expectedTotal) << c.name;
    }
    // The received count is in unpacked bytes. In the gzip rows it ends at 3600 although 64 bytes
    // crossed the wire.
    EXPECT_EQ(progress.calls.last().first, plain.size()) << c.name;
}

// In the "gzip" row a Content-Length is present but counts packed bytes, while progress counts
// unpacked ones. Passing it on would show 3600 of 64, so the total has to be reported as unknown.
// Chunked replies announce no length at all, with the same result.
INSTANTIATE_TEST_SUITE_P(
    Headers, AnnouncedTotal,
    ::testing::Values(
        TotalCase{"length", {{"Content-Length", "3600"}}, false, 3600},
        TotalCase{"chunked", {}, false, -1},
        TotalCase{"gzip", {{"Content-Encoding", "gzip"}, {"Content-Length", "64"}}, true, -1},
        TotalCase{"gzip chunked", {{"Content-Encoding", "gzip"}}, true, -1}));

// A chunked body whose chunks come in pieces, with pauses, ends when its last chunk does.
TEST(Download, AChunkedBodyInPiecesIsWhole) {
    ScriptedHttpServer server;
    const QByteArray body(256 * 1024, 'm');
    const auto chunk = [](const QByteArray& bytes) {
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    };
    // The two halves are 131072 bytes each, so each chunk starts with the size "20000". The
    // delayed write takes copies of the body and the helper because it runs after the handler has
    // returned. The server doesn't close the connection after the final "0" chunk, so the client
    // must recognise the end from the framing.
    server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        socket->write(chunk(body.left(body.size() / 2)));
        QTimer::singleShot(200, socket, [socket, body, chunk] {
            socket->write(chunk(body.mid(body.size() / 2)));
            socket->write("0\r\n\r\n");
        });
    });
    QTemporaryDir dir;
    HttpClient client;
    const QString path = dir.filePath(QStringLiteral("out"));
    runTask(client.download(settings(server), QUrl(server.url(QStringLiteral("/m"))), path));
    EXPECT_EQ(readFile(path), body);
}

// The status must be judged before the target is touched: a 404 may create neither the file nor
// its folder, and an existing file keeps its content. The body of the refusal goes into the error
// instead. The final listing shows that no partial file stayed beside the old one.
TEST(Download, ErrorStatusWritesNothingAndKeepsTheOldFile) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(404, "not here")));
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("new/file.yaml"));
    const QString old = dir.filePath(QStringLiteral("old.yaml"));
    writeFile(old, "old content");
    HttpClient client;
    const HttpSettings s = settings(server);
    EXPECT_EQ(
        expectFailure(client.download(s, QUrl(server.url(QStringLiteral("/x"))), fresh)).kind(),
        RequestError::Kind::badResponse);
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("new"))).exists());
    const RequestError error =
        expectFailure(client.download(s, QUrl(server.url(QStringLiteral("/x"))), old));
    ASSERT_TRUE(error.response().has_value());
    EXPECT_EQ(error.response()->body, QByteArray("not here"));
    EXPECT_EQ(readFile(old), QByteArray("old content"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("old.yaml")});
}

TEST(Download, TruncatedBodyLeavesNoPartialFile) {
    ScriptedHttpServer server;
    server.setHandler([](const testsupport::RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + QByteArray(400, 'x'));
        // The flush and the 50 ms delay let the 400 bytes go out before the connection closes, so
        // the failure happens in mid-body, after the download has begun to receive data.
        socket->flush();
        QTimer::singleShot(50, socket, [socket] { socket->disconnectFromHost(); });
    });
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.yaml"));
    const QString old = dir.filePath(QStringLiteral("old.yaml"));
    writeFile(old, "old content");
    HttpClient client;
    const HttpSettings s = settings(server);
    const RequestError first =
        expectFailure(client.download(s, QUrl(server.url(QStringLiteral("/x"))), fresh));
    // The server closes with 600 bytes missing. The client must notice the close itself and not
    // wait for its receive time-out, which would give a different kind.
    EXPECT_EQ(first.kind(), RequestError::Kind::connectionError);
    EXPECT_FALSE(QFile::exists(fresh));
    // The error itself is not needed: expectFailure already records a failure if the truncated
    // download is accepted. The two checks after it show that the complete old file survives and
    // that nothing partial lies next to it.
    expectFailure(client.download(s, QUrl(server.url(QStringLiteral("/x"))), old));
    EXPECT_EQ(readFile(old), QByteArray("old content"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("old.yaml")});
}

TEST(Download, ReplacesAnExistingFile) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "new")));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Country.mmdb"));
    // The old content is longer than the new on purpose. Writing over it without truncating would
    // leave "newolder and longer content".
    writeFile(path, "an older and longer content");
    HttpClient client;
    const HttpSettings s = settings(server);
    runTask(client.download(s, QUrl(server.url(QStringLiteral("/x"))), path));
    EXPECT_EQ(readFile(path), QByteArray("new"));
}

class RefusedAddress : public ::testing::TestWithParam<const char*> {};

// No server runs and the settings are the defaults, because the address has to be turned down
// before a request is made. The missing "sub" folder shows that the target path was not prepared
// either.
TEST_P(RefusedAddress, FailsBeforeOpeningAnything) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/out.yaml"));
    HttpClient client;
    const RequestError error =
        expectFailure(client.download(HttpSettings{}, QUrl(QString::fromUtf8(GetParam())), path));
    EXPECT_TRUE(error.message().contains(QStringLiteral("http"))) << error.message().toStdString();
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("sub"))).exists());
}

INSTANTIATE_TEST_SUITE_P(Schemes, RefusedAddress,
                         ::testing::Values("file:///etc/passwd", "qrc:/main.qml",
                                           "data:text/plain,hello", "//server/share/profile.yaml",
                                           "\\\\server\\share\\profile.yaml", "ftp://127.0.0.1/x",
                                           "", "http://"));

class LenientAddress : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// The comparison uses the encoded form, as it would go out on the wire, because other ways of
// printing a QUrl can show some escapes decoded.
TEST_P(LenientAddress, RawCharactersArePercentEncoded) {
    const QUrl url = parseHttpUrl(QString::fromUtf8(GetParam().first));
    EXPECT_EQ(url.toEncoded(), QByteArray(GetParam().second));
}

// Repairs must not damage what is already right: the valid escape "%E6%9C%BA" stays as it is,
// while the stray '%' of "%zz" becomes "%25". The '&' and '=' of a query keep their meaning, and
// blanks or line ends around the address are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Addresses, LenientAddress,
    ::testing::Values(std::pair{"http://h.example/sub|x y?target=clash&url=a|b c{d}",
                                "http://h.example/sub%7Cx%20y?target=clash&url=a%7Cb%20c%7Bd%7D"},
                      std::pair{"  https://h.example/p\n", "https://h.example/p"},
                      std::pair{"http://h.example/a%zz?b=%E6%9C%BA",
                                "http://h.example/a%25zz?b=%E6%9C%BA"},
                      std::pair{"https://h.example/订阅?n=机场",
                                "https://h.example/%E8%AE%A2%E9%98%85?n=%E6%9C%BA%E5%9C%BA"}));

// --- redirects ---

// "/hop/N" answers with the N-th status of the chain pointing at "/hop/N+1" (absolute and
// relative targets in turn); past the chain, the body. Every redirect carries headers of its own
// that the final answer repeats with other values.
class RedirectServer {
public:
    // The handler keeps `this`, so the object must not be copied or moved while its server runs.
    // The state of a walk lies in the address alone, so the same chain can be walked again by a
    // second request.
    explicit RedirectServer(QList<int> chain) : _chain(std::move(chain)) {
        server.setHandler([this](const RecordedRequest& r, QTcpSocket* socket) {
            const int hop = r.target.mid(QByteArray("/hop/").size()).toInt();
            // With the chain {301, 302}, hops 0 and 1 redirect and "/hop/2" lies past the end, so
            // it answers with the body. A chain of n entries thus takes n + 1 requests.
            if (hop < _chain.size()) {
                const QByteArray next = "/hop/" + QByteArray::number(hop + 1);
                const QByteArray location =
                    hop % 2 == 0 ? server.url(QString::fromLatin1(next)).toLatin1() : next;
                socket->write(ScriptedHttpServer::response(
                    _chain[hop], "moved",
                    {{"Location", location},
                     {"Content-Disposition", "attachment; filename=hop.yaml"},
                     {"X-Hop", QByteArray::number(hop)}}));
            } else {
                socket->write(ScriptedHttpServer::response(
                    200, "final body", {{"Content-Disposition", "attachment; filename=a.yaml"}}));
            }
        });
    }
    QUrl start() const { return QUrl(server.url(QStringLiteral("/hop/0"))); }

    ScriptedHttpServer server;

private:
    QList<int> _chain;
};

class RedirectChain : public ::testing::TestWithParam<QList<int>> {};

TEST_P(RedirectChain, IsFollowedWithEachHopsHeadersItsOwn) {
    const QList<int>& chain = GetParam();
    RedirectServer redirects(chain);
    HttpClient client;
    const HttpSettings s = settings(redirects.server);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.yaml"));
    const HttpResponse downloaded = runTask(client.download(s, redirects.start(), path));
    EXPECT_EQ(readFile(path), QByteArray("final body"));
    const HttpResponse sent = runTask(client.send(s, "GET", redirects.start()));
    EXPECT_EQ(sent.body, QByteArray("final body"));
    // Two signs would give away headers carried over from a redirect: a second Content-Disposition
    // value, and X-Hop, which the final answer doesn't send. The address of the response must be
    // that of the last hop, "/hop/5" for the chain of five.
    for (const HttpResponse& response : {downloaded, sent}) {
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.headerValues("content-disposition"),
                  QList<QByteArray>{"attachment; filename=a.yaml"});
        EXPECT_FALSE(response.header("x-hop").has_value());
        EXPECT_EQ(response.url.path(), QStringLiteral("/hop/%1").arg(chain.size()));
    }
    // The download and the send each walk the whole chain, so the chain of five makes 2 * 6 = 12
    // requests.
    EXPECT_EQ(redirects.server.requests().size(), 2 * (chain.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(Chains, RedirectChain,
                         ::testing::Values(QList<int>{301}, QList<int>{302}, QList<int>{303},
                                           QList<int>{307}, QList<int>{308},
                                           QList<int>{301, 302, 307, 308, 302}));

// Five redirects may be followed, so the sixth is the one refused. The requests go to "/hop/0"
// through "/hop/5", six in all, and the error carries the reply to the last of them, the 301 at
// the end of the chain.
TEST(Redirect, MoreThanFiveFailClearlyAndWriteNothing) {
    RedirectServer redirects({301, 302, 307, 308, 302, 301});
    HttpClient client;
    const HttpSettings s = settings(redirects.server);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/out.yaml"));
    const RequestError error = expectFailure(client.download(s, redirects.start(), path));
    EXPECT_EQ(error.kind(), RequestError::Kind::badResponse);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("重定向次数过多（超过 5 次")))
        << error.message().toStdString();
    ASSERT_TRUE(error.response().has_value());
    EXPECT_EQ(error.response()->statusCode, 301);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("sub"))).exists());
    // This count has to come before the next line, which walks the chain again through `send` and
    // adds requests of its own. That second walk must fail with the same text as the download.
    EXPECT_EQ(redirects.server.requests().size(), 6);
    EXPECT_EQ(expectFailure(client.send(s, "GET", redirects.start())).message(), error.message());
}

// A 307 asks for the same method and body at the new address. The client must not pass on a POST
// body that way: the redirect is reported as a badResponse with its 307, and the single recorded
// request shows that "/elsewhere" was not tried.
TEST(Redirect, OnlyAGetIsRepeatedElsewhere) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(
        ScriptedHttpServer::response(307, "", {{"Location", "/elsewhere"}})));
    HttpClient client;
    const HttpSettings s = settings(server);
    const RequestError error =
        expectFailure(client.send(s, "POST", s.url(QStringLiteral("/login")), "{}"));
    EXPECT_EQ(error.kind(), RequestError::Kind::badResponse);
    ASSERT_TRUE(error.response().has_value());
    EXPECT_EQ(error.response()->statusCode, 307);
    EXPECT_EQ(server.requests().size(), 1);
}

class RefusedRedirect : public ::testing::TestWithParam<const char*> {};

// The target is judged before it is followed and before the output is opened, so the server sees
// one request and the folder stays empty.
TEST_P(RefusedRedirect, ToAnotherScheme) {
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(
        ScriptedHttpServer::response(302, "", {{"Location", GetParam()}})));
    HttpClient client;
    QTemporaryDir dir;
    const RequestError error = expectFailure(client.download(
        settings(server), QUrl(server.url(QStringLiteral("/x"))), dir.filePath("out")));
    EXPECT_TRUE(error.message().contains(QStringLiteral("拒绝重定向到非 http 或 https 地址")))
        << error.message().toStdString();
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedRedirect,
                         ::testing::Values("file:///etc/passwd", "ftp://127.0.0.1/x",
                                           "data:text/plain,x"));

// The walk is "/a", then "/same" on the same server, then "/b" on the other one. Authorization
// must survive the first step and be gone after the second, while the harmless User-Agent goes
// along everywhere. `other` is declared first because the origin's handler refers to it, which
// makes it the last to be destroyed.
TEST(Redirect, CredentialsStayWithTheirOrigin) {
    ScriptedHttpServer other;
    ScriptedHttpServer origin;
    origin.setHandler([&other](const RecordedRequest& r, QTcpSocket* socket) {
        const QByteArray location =
            r.target == "/a" ? QByteArray("/same") : other.url(QStringLiteral("/b")).toLatin1();
        if (r.target == "/a" || r.target == "/same") {
            socket->write(ScriptedHttpServer::response(302, "", {{"Location", location}}));
        }
    });
    HttpClient client;
    HttpSettings s = settings(origin);
    s.headers = {{"Authorization", "secret-credential"}, {"User-Agent", "Tidewire"}};
    runTask(client.send(s, "GET", s.url(QStringLiteral("/a"))));
    ASSERT_EQ(origin.requests().size(), 2);
    EXPECT_EQ(origin.requests()[1].header("authorization"), QByteArray("secret-credential"));
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_TRUE(other.requests()[0].header("authorization").isEmpty());
    EXPECT_EQ(other.requests()[0].header("user-agent"), QByteArray("Tidewire"));
}

// An https server with a certificate of its own that the client trusts for the test.
struct TlsFixture {
    // The order of the members matters: they are built from top to bottom, and both the trust
    // entry and the https server take their data from this certificate.
    testsupport::LoopbackCertificate certificate = testsupport::LoopbackCertificate::make();
    testsupport::TrustedCertificate trust{certificate.certificate};
    ScriptedHttpServer secure{certificate.serverConfiguration()};
    ScriptedHttpServer plain;
    HttpClient client;
    HttpSettings s;
    QTemporaryDir dir;

    TlsFixture() {
        s.connectTimeout = 5s;
        s.receiveTimeout = 5s;
        // "/up" redirects to a relative address, which resolves to https on the same server;
        // "/down" names the plain server in full. Other targets, "/file" among them, answer with
        // the body. The handler keeps `this`, so the fixture must stay in place.
        secure.setHandler([this](const RecordedRequest& r, QTcpSocket* socket) {
            if (r.target == "/down") {
                const QByteArray down = plain.url(QStringLiteral("/file")).toLatin1();
                socket->write(ScriptedHttpServer::response(302, "", {{"Location", down}}));
            } else if (r.target == "/up") {
                socket->write(ScriptedHttpServer::response(301, "", {{"Location", "/file"}}));
            } else {
                socket->write(ScriptedHttpServer::response(200, "secure body"));
            }
        });
        plain.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(200, "plain")));
    }
};

TEST(Redirect, HttpsToHttpsIsFollowed) {
    TlsFixture f;
    const QString path = f.dir.filePath(QStringLiteral("out.yaml"));
    runTask(f.client.download(f.s, QUrl(f.secure.url(QStringLiteral("/up"))), path));
    EXPECT_EQ(readFile(path), QByteArray("secure body"));
    EXPECT_EQ(f.secure.requests().size(), 2);
}

// The refusal has to come before the plain server is contacted, because the request itself would
// already travel unencrypted. The empty request list of `plain` is checked after the download and
// again after the send, since both have to apply the rule.
TEST(Redirect, HttpsToHttpIsRefused) {
    TlsFixture f;
    const QString path = f.dir.filePath(QStringLiteral("out.yaml"));
    const QUrl start(f.secure.url(QStringLiteral("/down")));
    const RequestError error = expectFailure(f.client.download(f.s, start, path));
    EXPECT_EQ(error.kind(), RequestError::Kind::badResponse);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("拒绝从 https 重定向到 http")))
        << error.message().toStdString();
    EXPECT_EQ(f.secure.requests().size(), 1);
    EXPECT_TRUE(f.plain.requests().isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(expectFailure(f.client.send(f.s, "GET", start))
                    .message()
                    .startsWith(QStringLiteral("拒绝从 https 重定向到 http")));
    EXPECT_TRUE(f.plain.requests().isEmpty());
}

// --- addresses in error texts ---

// Every failure of an address that carries a token in its query and a password in its user
// info: the text names scheme, host, port and path only. The texts are never printed here, so a
// failing check does not print the token either.
struct MaskCase {
    const char* name;
    std::function<void(ScriptedHttpServer&)> arrange;
};

class MaskedAddress : public ::testing::TestWithParam<MaskCase> {};

// Both ways of making a request are tried, and both ways of reading the error: message() for the
// download and what() for the send. The address goes through parseHttpUrl first, so the
// credentials are really part of the URL that the client handles.
TEST_P(MaskedAddress, ErrorTextsCarryNoQueryOrCredentials) {
    ScriptedHttpServer server;
    GetParam().arrange(server);
    const QString address =
        QStringLiteral("http://user:PASSWORD-9@%1/sub/path?token=SECRET-7").arg(server.address());
    HttpClient client;
    HttpSettings s;
    s.connectTimeout = 2s;
    s.receiveTimeout = 300ms;
    QTemporaryDir dir;
    QStringList texts;
    texts
        << expectFailure(client.download(s, parseHttpUrl(address), dir.filePath("out"))).message();
    texts << QString::fromUtf8(expectFailure(client.send(s, "GET", parseHttpUrl(address))).what());
    for (const QString& text : texts) {
        EXPECT_FALSE(text.contains(QStringLiteral("SECRET-7"))) << GetParam().name;
        EXPECT_FALSE(text.contains(QStringLiteral("PASSWORD-9"))) << GetParam().name;
    }
}

// The rows differ in where the secret could come from. In the loop, each Location repeats the
// token and grows by "&again", so the addresses of later hops carry it as well. In the ftp row the
// refused target holds its own password and token, so masking just the requested address would not
// be enough.
INSTANTIATE_TEST_SUITE_P(
    Failures, MaskedAddress,
    ::testing::Values(
        MaskCase{"status",
                 [](ScriptedHttpServer& server) {
                     server.setHandler(ScriptedHttpServer::always(
                         ScriptedHttpServer::response(404, "no", {}, "Not Found")));
                 }},
        MaskCase{"silence",
                 [](ScriptedHttpServer& server) {
                     server.setHandler([](const RecordedRequest&, QTcpSocket*) {});
                 }},
        MaskCase{"cut",
                 [](ScriptedHttpServer& server) {
                     server.setHandler([](const RecordedRequest&, QTcpSocket* socket) {
                         socket->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab");
                         socket->disconnectFromHost();
                     });
                 }},
        MaskCase{"redirect loop",
                 [](ScriptedHttpServer& server) {
                     server.setHandler([](const RecordedRequest& r, QTcpSocket* socket) {
                         socket->write(ScriptedHttpServer::response(
                             302, "", {{"Location", r.target + "&again"}}));
                     });
                 }},
        MaskCase{"redirect to ftp",
                 [](ScriptedHttpServer& server) {
                     server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(
                         302, "", {{"Location", "ftp://u:PASSWORD-9@h/x?token=SECRET-7"}})));
                 }}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores, so "redirect to ftp" is registered
        // as "redirect_to_ftp".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// --- the texts users read ---

// The text outside full-width parentheses, where a failure text keeps its technical reason.
QString outsideReasons(const QString& text) {
    // From "服务器拒绝连接（Connection refused）" this keeps "服务器拒绝连接". Nested parentheses are counted by
    // depth. A closing one without a partner is dropped and leaves the depth at 0, while an
    // opening one that is never closed hides the rest of the text. ASCII parentheses are ordinary
    // characters here.
    QString out;
    int depth = 0;
    for (const QChar c : text) {
        if (c == QChar(0xFF08)) {
            ++depth;
        } else if (c == QChar(0xFF09)) {
            depth = std::max(0, depth - 1);
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

// Chinese, with any English only as a technical reason after it: no two ASCII words in a row
// outside the parentheses.
::testing::AssertionResult isChineseText(const QString& text) {
    static const QRegularExpression han(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    static const QRegularExpression englishWords(
        QStringLiteral("[A-Za-z]{2,}[\\s,.;:!?'\"-]+[A-Za-z]{2,}"));
    const QString sentence = outsideReasons(text);
    if (!han.match(sentence).hasMatch() || englishWords.match(sentence).hasMatch()) {
        return ::testing::AssertionFailure() << text.toStdString();
    }
    return ::testing::AssertionSuccess();
}

struct FailureKind {
    const char* name;
    // Starts whatever the failure needs and gives the address to fetch and the settings.
    std::function<QUrl(ScriptedHttpServer& server, HttpSettings& s)> arrange;
};

// GoogleTest finds this overload through the type of its argument and uses it when it names the
// parameter of a test. Without it, the struct would be printed as raw bytes.
void PrintTo(const FailureKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The row's failure arranged: `url` fetched with `s` fails as the row says.
class UserTexts : public ::testing::TestWithParam<FailureKind> {
protected:
    void SetUp() override {
        // The defaults have to be set before `arrange` runs, because some rows shorten a time-out
        // or add a limit in the same settings. GoogleTest builds a new fixture for each test, so
        // these changes don't carry over to the next row.
        s.connectTimeout = 2s;
        s.receiveTimeout = 2s;
        url = GetParam().arrange(server, s);
    }

    ScriptedHttpServer server;
    HttpSettings s;
    QUrl url;
    HttpClient client;
    QTemporaryDir dir;
};

// Each failure of the client's own (status, time-outs, refused, reset, too large, TLS, a stalled
// download, redirects, a refused address) is a Chinese sentence, also as the profiles screen
// and the imports show it after their prefix.
TEST_P(UserTexts, EveryFailureKindReadsInChinese) {
    // The address is fetched three times here, so a row's arrangement must fail on each request
    // and not just on the first.
    QStringList texts;
    texts << expectFailure(client.send(s, "GET", url)).message();
    texts << expectFailure(client.download(s, url, dir.filePath(QStringLiteral("out")))).message();
    try {
        // The returned error is turned back into an exception, since rethrowDownloadFailure works
        // on the one that a catch block would hold. What it throws is then put into words by
        // errorMessage, following the same path as the profile code.
        ProfileGuard::rethrowDownloadFailure(
            std::make_exception_ptr(expectFailure(client.download(s, url, dir.filePath("p")))));
    } catch (...) {
        texts << QStringLiteral("更新异常: ") + errorMessage(std::current_exception(), {});
    }
    for (const QString& text : texts) {
        EXPECT_TRUE(isChineseText(text)) << GetParam().name;
    }
}

// With the English catalogue installed (the user chose English), the same failures read without
// a Chinese character.
TEST_P(UserTexts, EveryFailureKindReadsInEnglishWhenEnglishIsChosen) {
    // The translator must be installed before the requests run, because the texts are looked up
    // when they are made. It is removed again at the end, or later tests in the same process that
    // expect Chinese would read English.
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/orvane_en.qm")));
    QCoreApplication::installTranslator(&english);
    // Wider than the range in isChineseText: it also takes in CJK punctuation and full-width
    // forms, so a leftover '（' or '：' in an otherwise English sentence is caught too.
    static const QRegularExpression han(QStringLiteral("[\\x{3000}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
    for (const QString& text :
         {expectFailure(client.send(s, "GET", url)).message(),
          expectFailure(client.download(s, url, dir.filePath(QStringLiteral("out")))).message()}) {
        EXPECT_FALSE(han.match(text).hasMatch()) << GetParam().name << ": " << text.toStdString();
    }
    QCoreApplication::removeTranslator(&english);
}

QUrl refusedAddress() {
    quint16 port = 0;
    {
        // As in RefusedConnectionIsAConnectionError, the port is free again once this scope ends,
        // so the address returned has no listener behind it.
        ScriptedHttpServer gone;
        port = gone.port();
    }
    return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
}

// Answers with `head`, then one byte of its body every 50 ms.
ScriptedHttpServer::Handler dripAfter(const char* head) {
    // The handler keeps the pointer, not the text, so `head` must be a literal or something else
    // that lives as long as the server. The timer is a child of the socket and ends with it, so
    // the drip stops when the connection is gone.
    return [head](const RecordedRequest&, QTcpSocket* socket) {
        socket->write(head);
        auto* drip = new QTimer(socket);
        QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write("x"); });
        drip->start(50);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UserTexts,
    ::testing::Values(
        FailureKind{"status403",
                    [](ScriptedHttpServer& server, HttpSettings&) {
                        server.setHandler(ScriptedHttpServer::always(
                            ScriptedHttpServer::response(403, "no", {}, "Forbidden")));
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"status500",
                    [](ScriptedHttpServer& server, HttpSettings&) {
                        server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(
                            500, "boom", {}, "Internal Server Error")));
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"refused", [](ScriptedHttpServer&, HttpSettings&) { return refusedAddress(); }},
        FailureKind{"connectTimeout",
                    [](ScriptedHttpServer&, HttpSettings& s) {
                        // Static, because the request is made after this function has returned: a
                        // local object would have closed its sockets by then, and the connect
                        // would be refused instead of hanging. It stays alive until the process
                        // ends and is shared by the tests that use this row.
                        static FullBacklog backlog;
                        s.connectTimeout = 300ms;
                        return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(backlog.port()));
                    }},
        FailureKind{"receiveTimeout",
                    [](ScriptedHttpServer& server, HttpSettings& s) {
                        server.setHandler([](const RecordedRequest&, QTcpSocket*) {});
                        s.receiveTimeout = 300ms;
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"deadline",
                    [](ScriptedHttpServer& server, HttpSettings& s) {
                        server.setHandler(
                            dripAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"));
                        // At one byte every 50 ms the 100 bytes would need 5 s, so the deadline
                        // passes after about 8 of them. The steady drip keeps the 2 s receive
                        // time-out from striking first.
                        s.deadline = 400ms;
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"stalled",
                    [](ScriptedHttpServer& server, HttpSettings& s) {
                        server.setHandler(
                            dripAfter("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
                        // The drip yields about 12 bytes in 600 ms, against 100000 announced. Each
                        // gap is far below the receive time-out, so a limit on silence alone would
                        // let this go on for well over an hour.
                        s.stallWindow = 600ms;
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"reset",
                    [](ScriptedHttpServer& server, HttpSettings&) {
                        // abort() drops the connection without a reply, so the client loses a
                        // connection that was already established. That sets it apart from the
                        // "refused" row, where none comes about.
                        server.setHandler(
                            [](const RecordedRequest&, QTcpSocket* socket) { socket->abort(); });
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"tooLarge",
                    [](ScriptedHttpServer& server, HttpSettings& s) {
                        server.setHandler(ScriptedHttpServer::always(
                            ScriptedHttpServer::response(200, QByteArray(5000, 'a'))));
                        // The body has 5000 bytes, five times this limit.
                        s.maxBodyBytes = 1000;
                        return QUrl(server.url(QStringLiteral("/x")));
                    }},
        FailureKind{"tls",
                    [](ScriptedHttpServer& server, HttpSettings&) {
                        // A plain HTTP server behind an https address: the handshake fails.
                        return QUrl(QStringLiteral("https://") + server.address() +
                                    QStringLiteral("/x"));
                    }},
        FailureKind{
            "redirectLoop",
            [](ScriptedHttpServer& server, HttpSettings&) {
                // The target points to itself, so the chain ends only through the client's limit
                // of five redirects.
                server.setHandler([](const RecordedRequest& r, QTcpSocket* socket) {
                    socket->write(ScriptedHttpServer::response(302, "", {{"Location", r.target}}));
                });
                return QUrl(server.url(QStringLiteral("/x")));
            }},
        FailureKind{"redirectElsewhere",
                    [](ScriptedHttpServer& server, HttpSettings&) {
                        server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(
                            302, "", {{"Location", "file:///etc/passwd"}})));
                        return QUrl(server.url(QStringLiteral("/x")));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// GoogleTest registers the parameterised tests as "Kinds/UserTexts", so this one forms a suite of
// its own, and the filter "UserTexts.*" selects it alone. It needs neither server nor client,
// because parseHttpUrl throws before there is anything to send.
TEST(UserTexts, AnAddressThatIsNoWebAddressReadsInChinese) {
    // The check itself tells an English sentence from a Chinese one with an English reason.
    EXPECT_FALSE(isChineseText(QStringLiteral("The request to http://h failed with status 403")));
    // A Chinese start is not enough: the English words stand outside full-width parentheses. The
    // next line has the same reason inside them and passes.
    EXPECT_FALSE(isChineseText(QStringLiteral("失败：Connection refused")));
    EXPECT_TRUE(isChineseText(QStringLiteral("服务器拒绝连接（Connection refused）")));
    for (const char* address : {"ftp://h/x", "javascript:alert(1)", "http://", "not an address"}) {
        try {
            parseHttpUrl(QString::fromUtf8(address));
            ADD_FAILURE() << address;
        } catch (const RequestError& e) {
            EXPECT_TRUE(isChineseText(e.message())) << address;
        }
    }
}

// User info, query and fragment go, while an explicit port such as 8443 stays. A text without a
// scheme comes back unchanged.
TEST(MaskedAddress, RedactedUrlKeepsSchemeHostPortAndPath) {
    EXPECT_EQ(redactedUrl(QStringLiteral("https://u:p@h.example:8443/a/b?token=x#frag")),
              QStringLiteral("https://h.example:8443/a/b"));
    EXPECT_EQ(redactedUrl(QStringLiteral("xxxxx/passport/auth/login")),
              QStringLiteral("xxxxx/passport/auth/login"));
    // redactedIn works on a longer message that quotes the address: the quoted form is replaced
    // and the words around it stay.
    EXPECT_EQ(redactedIn(QStringLiteral("Error transferring http://h/s?token=x - server replied"),
                         QUrl(QStringLiteral("http://h/s?token=x"))),
              QStringLiteral("Error transferring http://h/s - server replied"));
    // The parts are also removed when they appear on their own: "u:pw@" and "?a=1" vanish, which
    // leaves the double blank in the result. The query is recognised together with its '?', so a
    // bare "a=1" stays.
    EXPECT_EQ(redactedIn(QStringLiteral("u:pw@h refused ?a=1 (a=1 kept without its '?')"),
                         QUrl(QStringLiteral("http://u:pw@h/s?a=1"))),
              QStringLiteral("h refused  (a=1 kept without its '?')"));
}

}  // namespace
