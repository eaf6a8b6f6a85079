// The cloud configuration store against scripted servers on loopback: the order of the four
// addresses, their labels and console lines, the fallbacks, the cache file, the bounded wait of
// init() and the periodic refresh.
#include "app/source/global_config_manager.h"
#include "app/bean/json_mapping.h"
#include "app/source/request.h"
#include "app/utils/build_settings.h"
#include "app/utils/constants.h"
#include "console_capture.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>

using testsupport::ConsoleCapture;
using testsupport::ScriptedHttpServer;
using namespace std::chrono_literals;

namespace {

// Closing line of a fetch block, successful or failed, and of init(); the tests compare it as a
// whole line.
const QString kBlockEnd = QStringLiteral("=====================================");
// Expected when a 200 reply parses but is not accepted, as with code 0 or a JSON null. The
// "Exception: " prefix belongs to the text: errorMessage() returns it too.
const QString kFormatError = QStringLiteral("Exception: 云端配置响应格式错误或状态码不正确");

// A cloud configuration document with its keys in the record's order.
QByteArray document(int code, const QString& baseUrl = QStringLiteral("http://api.test/api/v1/")) {
    // Seventeen keys are set here, the number the cache test counts. A reply with keys left out is
    // refused even when its code is 1 (see the MissingKey row), so a key dropped here would make
    // the fetches fail.
    JsonObject o;
    o["baseURL"] = baseUrl.toStdString();
    for (const char* key :
         {"baseDYURL", "mainregisterURL", "paymentURL", "telegramurl", "kefuurl"}) {
        o[key] = std::string("https://x.test/") + key;
    }
    o["websiteURL"] = "https://www.site.test";
    o["crisptoken"] = "c";
    o["ysxyurl"] = "https://x.test/ys";
    o["yhxyurl"] = "https://x.test/yh";
    o["disabletime"] = "2030-01-01";
    o["banners"] = JsonArray{"b1"};
    o["message"] = "hello";
    o["updateVersion"] = "1.2.3";
    // A null on input, so that the cache test can see an unset field written back as null.
    o["updateURL"] = nullptr;
    o["updateContent"] = "notes";
    // 1 makes fetchConfig() accept the document; 0 makes it reject the address and go on to the
    // next.
    o["code"] = code;
    return JsonMapping::dumpCompact(o);
}

// The reason phrase stays "OK" whatever the status, so a 404 or 503 from here differs from a
// success by its number alone.
QByteArray jsonReply(const QByteArray& body, int status = 200) {
    return ScriptedHttpServer::response(status, body, {{"Content-Type", "application/json"}}, "OK");
}

// An address where nothing listens: connections are refused at once.
QUrl refusedUrl() {
    // Port 0 lets the system pick a free port, which is released again below so that nothing
    // listens on it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(): QTcpServer::serverPort() returns 0 once the server has stopped
    // listening.
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/vnn-pc.json").arg(port));
}

// Answers with the headers at once and the body in `chunks` pieces, one per `step`: the receive
// time-out never fires, yet the whole answer takes chunks * step.
ScriptedHttpServer::Handler dripping(const QByteArray& body, int chunks,
                                     std::chrono::milliseconds step) {
    return [body, chunks, step](const testsupport::RecordedRequest&, QTcpSocket* socket) {
        // Content-Length announces the whole body up front, so the client knows the answer is
        // incomplete until the last piece arrives.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n");
        // Rounds up so that the body fits in `chunks` ticks. 95 bytes in 10 chunks give (95 + 9) /
        // 10 = 10: nine pieces of ten bytes and a last one of five.
        const qsizetype piece = (body.size() + chunks - 1) / chunks;
        // Owned by the socket, so the timer goes with it and no tick can write to a deleted
        // socket.
        auto* timer = new QTimer(socket);
        // Held through a shared pointer because the lambda's captures are const; the count has to
        // survive from one tick to the next.
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, piece, sent] {
            // mid() shortens the last piece by itself when fewer than `piece` bytes remain.
            socket->write(body.mid(*sent, piece));
            *sent += piece;
            if (*sent >= body.size())
                timer->stop();
        });
        // The first piece leaves after one `step`, not at once, so ten pieces at 1000 ms end about
        // ten seconds after the headers.
        timer->start(step);
    };
}

struct Fixture {
    HttpClient http;  // first: the stores built on it go before it
    QTemporaryDir dir;
    std::array<std::unique_ptr<ScriptedHttpServer>, 4> servers;

    Fixture() {
        for (auto& server : servers) {
            server = std::make_unique<ScriptedHttpServer>();
            server->setHandler(ScriptedHttpServer::always(jsonReply(document(1))));
        }
    }
    QString cacheFile() const { return dir.filePath(QStringLiteral("cloud_config_cache.json")); }
    void writeCache(const QByteArray& content) const {
        QFile file(cacheFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QUrl url(int i) const { return QUrl(servers[i]->url(QStringLiteral("/vnn-pc.json"))); }

    // Returned by value, so a test can change addresses, cache path or refresh interval before
    // building its manager. The labels matter: the log lines begin with them or contain them.
    GlobalConfigManager::Options options() const {
        GlobalConfigManager::Options o;
        o.addresses = {{QStringLiteral("主地址"), url(0)},
                       {QStringLiteral("备用地址1"), url(1)},
                       {QStringLiteral("备用地址2"), url(2)},
                       {QStringLiteral("备用地址3"), url(3)}};
        o.cacheFile = cacheFile();
        return o;
    }
};

// A file that cannot be opened gives the same empty result as an empty one; tests that mean "no
// cache was written" ask QFile::exists() instead.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool isLocalTime(const QString& text) {
    // Takes a fraction of three or six digits: "2030-01-01 08:05:09.123" and "2030-01-01
    // 08:05:09.123456" match, ".1234" does not. Static, so the pattern is built once.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}(\\d{3})?$"));
    return form.match(text).hasMatch();
}

}  // namespace

TEST(GlobalConfigManager, DefaultAddressesComeFromTheBuildSettingsInOrder) {
    const auto addresses = GlobalConfigManager::defaultAddresses();
    // Stops the test here on a wrong size, since the loop below indexes four entries.
    ASSERT_EQ(addresses.size(), 4);
    const QStringList labels{QStringLiteral("主地址"), QStringLiteral("备用地址1"),
                             QStringLiteral("备用地址2"), QStringLiteral("备用地址3")};
    // Same order as `labels`: entry i of both lists is checked against address i, so swapping two
    // backups fails the test.
    const QList<const char*> urls{
        BuildSettings::cloudConfigPrimaryUrl, BuildSettings::cloudConfigBackupUrl1,
        BuildSettings::cloudConfigBackupUrl2, BuildSettings::cloudConfigBackupUrl3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(addresses[i].label, labels[i]);
        EXPECT_EQ(addresses[i].url, QUrl(QString::fromUtf8(urls[i])));
        EXPECT_EQ(addresses[i].url.path(), QStringLiteral("/vnn-pc.json"));
    }
}

TEST(GlobalConfigManager, PrimaryAnsweringCodeOneIsTheOnlyAttempt) {
    Fixture f;
    GlobalConfigManager manager(f.http, f.options());
    ConsoleCapture console;

    EXPECT_TRUE(testsupport::runTask(manager.fetchConfig()));

    EXPECT_EQ(f.servers[0]->requests().size(), 1);
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(f.servers[i]->requests().isEmpty());
    const auto& request = f.servers[0]->requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/vnn-pc.json");
    EXPECT_EQ(request.header("User-Agent"), "Tidewire");

    const QStringList& lines = console.lines();
    // The exact count both guards the indexing below and proves that nothing else was printed.
    ASSERT_EQ(lines.size(), 8) << console.text().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("========== 获取云端配置开始 =========="));
    ASSERT_TRUE(lines[1].startsWith(QStringLiteral("请求时间: ")));
    // "请求时间: " is six characters long (four ideographs, a colon and a space), so mid(6) leaves the
    // bare time.
    EXPECT_TRUE(isLocalTime(lines[1].mid(6))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("正在尝试主地址: ") + f.url(0).toString());
    EXPECT_EQ(lines[3], QStringLiteral("主地址 响应状态码: 200"));
    // The data line shows the document as {key: value} without quotes, not as JSON; only its
    // beginning is pinned.
    EXPECT_TRUE(
        lines[4].startsWith(QStringLiteral("主地址 响应数据: {baseURL: http://api.test/api/v1/, ")))
        << lines[4].toStdString();
    // The cache is written before success is reported, so this line precedes the success line.
    EXPECT_EQ(lines[5], QStringLiteral("配置已缓存到本地"));
    EXPECT_EQ(lines[6],
              QStringLiteral("云端配置获取成功！使用主地址，baseURL: http://api.test/api/v1/"));
    EXPECT_EQ(lines[7], kBlockEnd);

    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://api.test/api/v1/"));
    EXPECT_FALSE(manager.isLoading());
    EXPECT_FALSE(manager.errorMessage().has_value());

    // The cache: one compact object, the seventeen keys in the record's order, null for unset.
    const QByteArray cache = readFile(f.cacheFile());
    EXPECT_FALSE(cache.contains('\n'));
    // The file must hold toCacheText() byte for byte, which is also the form the cache tests below
    // write for init() to read.
    EXPECT_EQ(cache, manager.cloudConfig().toCacheText());
    EXPECT_TRUE(cache.startsWith("{\"baseURL\":\"http://api.test/api/v1/\",\"baseDYURL\":"));
    EXPECT_TRUE(cache.contains("\"updateURL\":null"));
    EXPECT_TRUE(cache.endsWith("\"code\":1}"));
    EXPECT_EQ(JsonMapping::parse(cache).as_object().size(), 17u);
}

// One failing primary, an answering first backup: what the log says about the failure.
struct PrimaryFailure {
    const char* name;
    // Applied to the first server alone; the other three keep the fixture's accepting answer.
    std::function<void(ScriptedHttpServer&)> arrange;
    QString failure;  // the text after "主地址 请求失败: "; empty: only checked non-empty
    bool printsResponse;  // the status and data lines appear for the primary
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrimaryFailure. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const PrimaryFailure& row, std::ostream* out) {
    *out << row.name;
}

class PrimaryFails : public ::testing::TestWithParam<PrimaryFailure> {};

TEST_P(PrimaryFails, FallsThroughToTheFirstBackup) {
    const PrimaryFailure& row = GetParam();
    Fixture f;
    row.arrange(*f.servers[0]);
    GlobalConfigManager manager(f.http, f.options());
    ConsoleCapture console;

    // The longer limit leaves room for the SlowReply row, whose server never answers, so the
    // attempt ends only when the client gives up waiting.
    EXPECT_TRUE(testsupport::runTask(manager.fetchConfig(), 30s));

    const qsizetype failed = console.find(QStringLiteral("主地址 请求失败: "));
    // An assertion, not an expectation: `failed` is used as an index on the next line, and -1
    // would be out of range.
    ASSERT_GE(failed, 0) << console.text().toStdString();
    const QString failure = console.lines()[failed].mid(QStringLiteral("主地址 请求失败: ").size());
    if (row.failure.isEmpty()) {
        EXPECT_FALSE(failure.trimmed().isEmpty());
    } else {
        EXPECT_EQ(failure, row.failure);
    }
    // Tells failures before the status is logged (404, dropped connection, no answer) from those
    // after it, such as a 200 whose body cannot be used.
    EXPECT_EQ(console.find(QStringLiteral("主地址 响应状态码: ")) >= 0, row.printsResponse);
    // value() gives an empty string past the end, so a log cut short fails the comparison instead
    // of indexing out of range.
    EXPECT_EQ(console.lines().value(failed + 1), QStringLiteral("正在切换到下一个地址..."));
    EXPECT_EQ(console.lines().value(failed + 2),
              QStringLiteral("正在尝试备用地址1: ") + f.url(1).toString());
    EXPECT_GE(console.find(QStringLiteral("云端配置获取成功！使用备用地址1，baseURL: ")), 0);
    // The search ends at the first accepted answer, so the second backup is never asked.
    EXPECT_TRUE(f.servers[2]->requests().isEmpty());
    EXPECT_FALSE(manager.errorMessage().has_value());
}

// The row's name becomes the suffix of the test's name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, PrimaryFails,
    ::testing::Values(
        PrimaryFailure{"CodeZero",
                       [](ScriptedHttpServer& s) {
                           // The document is complete and well formed; its code alone gets it
                           // rejected, hence the fixed error text.
                           s.setHandler(ScriptedHttpServer::always(jsonReply(document(0))));
                       },
                       kFormatError, true},
        PrimaryFailure{
            "OkWithoutBody",
            [](ScriptedHttpServer& s) { s.setHandler(ScriptedHttpServer::always(jsonReply({}))); },
            QStringLiteral("Exception: 获取云端配置失败: HTTP 200"), true},
        PrimaryFailure{"NoContent",
                       [](ScriptedHttpServer& s) {
                           // Another success status without a body: it fails like the empty 200
                           // above, and the message carries the actual number.
                           s.setHandler(ScriptedHttpServer::always(jsonReply({}, 204)));
                       },
                       QStringLiteral("Exception: 获取云端配置失败: HTTP 204"), true},
        PrimaryFailure{"JsonNull",
                       [](ScriptedHttpServer& s) {
                           // Valid JSON, but no document: it ends in the same format error as code
                           // 0, unlike the list below, whose message is not pinned.
                           s.setHandler(ScriptedHttpServer::always(jsonReply("null")));
                       },
                       kFormatError, true},
        PrimaryFailure{"NotFound",
                       [](ScriptedHttpServer& s) {
                           // The body would parse, so the status is what fails here, and it does
                           // so before the status line is printed.
                           s.setHandler(ScriptedHttpServer::always(jsonReply("{}", 404)));
                       },
                       QString(), false},
        PrimaryFailure{"InvalidJson",
                       [](ScriptedHttpServer& s) {
                           // The object is cut off after its first member. The status line is
                           // expected all the same, so it is printed before the parse error is
                           // reported.
                           s.setHandler(ScriptedHttpServer::always(jsonReply("{\"code\": 1,")));
                       },
                       QString(), true},
        PrimaryFailure{"JsonList",
                       [](ScriptedHttpServer& s) {
                           s.setHandler(ScriptedHttpServer::always(jsonReply("[1,2]")));
                       },
                       QString(), true},
        PrimaryFailure{"MissingKey",
                       [](ScriptedHttpServer& s) {
                           // Code 1 does not suffice: without its other keys the document is
                           // refused and the first backup is tried.
                           s.setHandler(ScriptedHttpServer::always(jsonReply("{\"code\": 1}")));
                       },
                       QString(), true},
        PrimaryFailure{"Refused",
                       [](ScriptedHttpServer& s) {
                           // The request reaches the server, which then drops the connection
                           // without sending a byte, so there is no status to print.
                           s.setHandler([](const auto&, QTcpSocket* socket) { socket->abort(); });
                       },
                       QString(), false},
        PrimaryFailure{"SlowReply",
                       [](ScriptedHttpServer& s) { s.setHandler([](const auto&, QTcpSocket*) {}); },
                       QString(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalConfigManager, EveryAddressWithCodeZeroFailsFourTimes) {
    Fixture f;
    for (auto& server : f.servers)
        server->setHandler(ScriptedHttpServer::always(jsonReply(document(0))));
    GlobalConfigManager manager(f.http, f.options());
    ConsoleCapture console;

    EXPECT_FALSE(testsupport::runTask(manager.fetchConfig()));

    const QStringList labels{QStringLiteral("主地址"), QStringLiteral("备用地址1"),
                             QStringLiteral("备用地址2"), QStringLiteral("备用地址3")};
    // The search resumes from here for each label, so the failures must appear in address order
    // and not merely somewhere in the log.
    qsizetype at = 0;
    for (const QString& label : labels) {
        at = console.find(label + QStringLiteral(" 请求失败: "), at);
        ASSERT_GE(at, 0) << console.text().toStdString();
        EXPECT_EQ(console.lines()[at], label + QStringLiteral(" 请求失败: ") + kFormatError);
        // Steps past the line just found. After the fourth label `at` points to the line that
        // follows the last failure, where the block below is expected.
        ++at;
    }
    // Four failures but three switches: the line is printed only when another address follows.
    EXPECT_EQ(console.count(QStringLiteral("正在切换到下一个地址...")), 3);
    // No switch after the fourth: the failure block follows at once.
    EXPECT_EQ(console.lines().value(at), QStringLiteral("========== 获取云端配置失败 =========="));
    EXPECT_EQ(console.lines().value(at + 1), QStringLiteral("错误信息: ") + kFormatError);
    EXPECT_TRUE(console.lines().value(at + 2).startsWith(QStringLiteral("发生时间: ")));
    EXPECT_EQ(console.lines().value(at + 3),
              QStringLiteral("所有地址都尝试完毕，将使用缓存配置或默认配置"));
    EXPECT_EQ(console.lines().value(at + 4), kBlockEnd);
    // The five lines of the failure block end the log; nothing may follow them.
    EXPECT_EQ(console.lines().size(), at + 5);

    EXPECT_EQ(manager.errorMessage(), kFormatError);
    EXPECT_FALSE(manager.isLoading());
    // A rejected document must not reach the cache, or a later init() would load it: the cache is
    // read without the code test.
    EXPECT_FALSE(QFile::exists(f.cacheFile()));
    EXPECT_EQ(manager.cloudConfig(), CloudConfig::defaultConfig());
}

TEST(GlobalConfigManager, FailedFetchKeepsTheAcceptedRecordAndTheCache) {
    Fixture f;
    GlobalConfigManager manager(f.http, f.options());
    ASSERT_TRUE(testsupport::runTask(manager.fetchConfig()));
    const QByteArray cache = readFile(f.cacheFile());
    // A copy, not a reference: a reference could change along with the store and make the
    // comparison below pass for the wrong reason.
    const CloudConfig accepted = manager.cloudConfig();

    for (auto& server : f.servers)
        server->setHandler(ScriptedHttpServer::always(jsonReply("{}", 500)));
    EXPECT_FALSE(testsupport::runTask(manager.fetchConfig()));
    EXPECT_EQ(manager.cloudConfig(), accepted);
    // The failed round must leave the file's bytes alone, since it is the fallback of the next
    // start.
    EXPECT_EQ(readFile(f.cacheFile()), cache);
    EXPECT_TRUE(manager.errorMessage().has_value());

    // The next fetch starts with the message cleared.
    for (auto& server : f.servers)
        server->setHandler(ScriptedHttpServer::always(jsonReply(document(1))));
    EXPECT_TRUE(testsupport::runTask(manager.fetchConfig()));
    EXPECT_FALSE(manager.errorMessage().has_value());
}

// A document whose addresses are not web addresses is refused on every address, and the record
// and cache accepted before stay; a cache an earlier version wrote with such addresses is not
// used either.
TEST(GlobalConfigManager, AddressesThatAreNotWebAddressesAreRefusedFetchedOrCached) {
    Fixture f;
    GlobalConfigManager manager(f.http, f.options());
    ASSERT_TRUE(testsupport::runTask(manager.fetchConfig()));
    const QByteArray cache = readFile(f.cacheFile());
    const CloudConfig accepted = manager.cloudConfig();

    JsonObject bad = JsonMapping::parse(document(1)).get_object();
    bad["websiteURL"] = "javascript:alert(document.cookie)";
    const QByteArray badDocument = JsonMapping::dumpCompact(bad);
    for (auto& server : f.servers)
        server->setHandler(ScriptedHttpServer::always(jsonReply(badDocument)));
    ConsoleCapture console;
    EXPECT_FALSE(testsupport::runTask(manager.fetchConfig()));
    EXPECT_EQ(console.text().count(QStringLiteral(
                  " 请求失败: Exception: 云端配置包含无效地址（websiteURL 不是 http 或 https 地址: "
                  "javascript:alert(document.cookie)）")),
              4)
        << console.text().toStdString();
    EXPECT_EQ(manager.cloudConfig(), accepted);
    EXPECT_EQ(readFile(f.cacheFile()), cache);

    f.writeCache(badDocument);
    GlobalConfigManager restarted(f.http, f.options());
    ConsoleCapture restart;
    testsupport::runTask(restarted.init());
    EXPECT_GE(restart.find(QStringLiteral("加载缓存配置失败: Exception: 云端配置包含无效地址（")),
              0)
        << restart.text().toStdString();
    EXPECT_EQ(restarted.cloudConfig(), CloudConfig::defaultConfig());
    EXPECT_EQ(readFile(f.cacheFile()), badDocument) << "a refused document is never written";
}

TEST(GlobalConfigManager, InitEndsTheWaitAfterEightSecondsWhileTheFetchGoesOn) {
    Fixture f;
    // The first address takes nine seconds in all: past the eight-second wait, within the ten
    // seconds its two time-outs allow the whole exchange, and never pausing long enough to time
    // out.
    f.servers[0]->setHandler(
        dripping(document(1, QStringLiteral("http://late.test/api/v1/")), 10, 900ms));
    GlobalConfigManager manager(f.http, f.options());
    ConsoleCapture console;

    QElapsedTimer clock;
    clock.start();
    testsupport::runTask(manager.init(), 30s);
    const qint64 waited = clock.elapsed();

    EXPECT_GE(waited, 7900);
    EXPECT_TRUE(manager.isLoading());
    EXPECT_FALSE(QFile::exists(f.cacheFile()));
    const qsizetype timeout = console.find(QStringLiteral("云端配置获取超时或出错: "));
    ASSERT_GE(timeout, 0) << console.text().toStdString();
    EXPECT_TRUE(console.lines()[timeout].endsWith(QStringLiteral("，将使用缓存或默认配置")));
    EXPECT_EQ(console.lines().value(timeout + 1),
              QStringLiteral("全局配置管理器初始化完成，当前baseURL: xxxxx"));
    EXPECT_EQ(console.lines().value(timeout + 2), kBlockEnd);

    // The fetch finishes later and still takes effect.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !manager.isLoading(); }, 10s));
    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://late.test/api/v1/"));
    EXPECT_EQ(readFile(f.cacheFile()), manager.cloudConfig().toCacheText());
    EXPECT_GE(console.find(QStringLiteral(
                  "云端配置获取成功！使用主地址，baseURL: http://late.test/api/v1/")),
              0);
    EXPECT_EQ(console.count(QStringLiteral("云端配置获取成功")), 1);  // not reported by init()
}

TEST(GlobalConfigManager, InitWithAQuickAnswer) {
    Fixture f;
    GlobalConfigManager manager(f.http, f.options());
    ConsoleCapture console;
    testsupport::runTask(manager.init());

    const QStringList& lines = console.lines();
    // Keeps the index size - 3 below in range. The closing lines are counted from the end because
    // the fetch's own block is printed in between.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("========== 全局配置管理器初始化开始 =========="));
    EXPECT_EQ(lines[1], QStringLiteral("正在同步获取云端配置..."));
    EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("云端配置获取成功"));
    EXPECT_EQ(lines[lines.size() - 2],
              QStringLiteral("全局配置管理器初始化完成，当前baseURL: http://api.test/api/v1/"));
    EXPECT_EQ(lines.last(), kBlockEnd);
}

TEST(GlobalConfigManager, InitFallsBackToTheCacheWhateverItsCode) {
    Fixture f;
    GlobalConfigManager::Options options = f.options();
    for (auto& address : options.addresses)
        address.url = refusedUrl();
    // A cached document is taken without the code test.
    const CloudConfig cached = *JsonMapping::decode<CloudConfig>(
        document(0, QStringLiteral("https://cached.test/api/v1/")));
    f.writeCache(cached.toCacheText());
    GlobalConfigManager manager(f.http, options);
    ConsoleCapture console;
    testsupport::runTask(manager.init());

    EXPECT_EQ(console.lines().value(1),
              QStringLiteral("成功加载缓存配置，baseURL: https://cached.test/api/v1/"));
    EXPECT_GE(console.find(QStringLiteral("云端配置获取失败，将使用缓存或默认配置")), 0);
    EXPECT_GE(console.find(QStringLiteral(
                  "全局配置管理器初始化完成，当前baseURL: https://cached.test/api/v1/")),
              0);
    EXPECT_EQ(manager.cloudConfig(), cached);
    EXPECT_EQ(readFile(f.cacheFile()), cached.toCacheText());
}

TEST(GlobalConfigManager, DamagedCacheIsReportedAndTheFetchStillRuns) {
    const QList<QByteArray> damaged{"{not json", "[1,2,3]", "{\"baseURL\": 5}", "\"text\""};
    for (const QByteArray& content : damaged) {
        Fixture f;
        f.writeCache(content);
        GlobalConfigManager manager(f.http, f.options());
        ConsoleCapture console;
        testsupport::runTask(manager.init());
        const QString line = console.lines().value(1);
        EXPECT_TRUE(line.startsWith(QStringLiteral("加载缓存配置失败: "))) << line.toStdString();
        EXPECT_GT(line.size(), QStringLiteral("加载缓存配置失败: ").size());
        EXPECT_EQ(f.servers[0]->requests().size(), 1);
        EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://api.test/api/v1/"));
    }
}

TEST(GlobalConfigManager, CacheHoldingNullIsIgnoredQuietly) {
    Fixture f;
    GlobalConfigManager::Options options = f.options();
    options.addresses = {{QStringLiteral("主地址"), refusedUrl()}};
    f.writeCache("null");
    GlobalConfigManager manager(f.http, options);
    ConsoleCapture console;
    testsupport::runTask(manager.init());
    EXPECT_EQ(console.lines().value(1), QStringLiteral("正在同步获取云端配置..."));
    EXPECT_EQ(manager.cloudConfig(), CloudConfig::defaultConfig());
}

TEST(GlobalConfigManager, UnwritableCacheStillCountsAsSuccess) {
    Fixture f;
    GlobalConfigManager::Options options = f.options();
    options.cacheFile = f.dir.path();  // a directory: cannot be replaced by a file
    GlobalConfigManager manager(f.http, options);
    ConsoleCapture console;
    EXPECT_TRUE(testsupport::runTask(manager.fetchConfig()));
    EXPECT_GE(console.find(QStringLiteral("保存配置缓存失败: ")), 0)
        << console.text().toStdString();
    // The failure line replaces the usual one, yet the fetched record takes effect in memory, as
    // the next check shows.
    EXPECT_EQ(console.find(QStringLiteral("配置已缓存到本地")), -1);
    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://api.test/api/v1/"));
}

TEST(GlobalConfigManager, NoNetworkAndNoCacheGivesTheDefaultRecord) {
    Fixture f;
    GlobalConfigManager::Options options = f.options();
    for (auto& address : options.addresses)
        address.url = refusedUrl();
    GlobalConfigManager manager(f.http, options);
    ConsoleCapture console;
    testsupport::runTask(manager.init());
    EXPECT_EQ(manager.cloudConfig(), CloudConfig::defaultConfig());
    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("xxxxx"));
    // The default base has no trailing slash, so getApiUrl() puts one in.
    EXPECT_EQ(manager.getApiUrl(QStringLiteral("passport/auth/login")),
              QStringLiteral("xxxxx/passport/auth/login"));
    EXPECT_EQ(manager.errorMessage().has_value(), true);
    // The text is compared exactly, including the line break and four spaces after the message.
    EXPECT_EQ(manager.toString(), QStringLiteral("isLoading: false,\nerrorMessage: ") +
                                      *manager.errorMessage() + QStringLiteral("\n    "));
}

TEST(GlobalConfigManager, ApiUrlHasExactlyOneSlashBetweenBaseAndPath) {
    struct Row {
        const char* base;
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {"https://a.test/api/v1/", "passport/auth/login",
         "https://a.test/api/v1/passport/auth/login"},
        {"https://a.test/api/v1", "/passport/auth/login",
         "https://a.test/api/v1/passport/auth/login"},
        {"https://a.test/api/v1/", "/user/getSubscribe", "https://a.test/api/v1/user/getSubscribe"},
        {"https://a.test/api/v1", "user/getSubscribe", "https://a.test/api/v1/user/getSubscribe"},
        {"https://a.test/", "//double", "https://a.test//double"},  // only one leading "/" goes
    };
    for (const Row& row : rows) {
        Fixture f;
        // The base reaches the store the way it does in use, through a fetched document, and the
        // new fixture keeps one row's cache from the next.
        f.servers[0]->setHandler(
            ScriptedHttpServer::always(jsonReply(document(1, QString::fromUtf8(row.base)))));
        GlobalConfigManager manager(f.http, f.options());
        ASSERT_TRUE(testsupport::runTask(manager.fetchConfig()));
        EXPECT_EQ(manager.getApiUrl(QString::fromUtf8(row.path)), QString::fromUtf8(row.expected))
            << row.base;
    }
}

TEST(GlobalConfigManager, TheAccountApiFollowsTheStoreStartUpHandedIn) {
    // None handed in (start-up could not initialise one): the build settings' addresses.
    testsupport::TestContainer plain;
    // This base ends with a slash, since the expected address is formed by plain concatenation;
    // the leading slash of the requested path is dropped.
    const QString builtIn = QString::fromUtf8(BuildSettings::defaultApiBaseUrl);
    EXPECT_EQ(plain.get<Request>()->accountApiUrl(QStringLiteral("/passport/auth/login")),
              builtIn + QStringLiteral("passport/auth/login"));
    EXPECT_EQ(Constants::apiBaseUrl(), builtIn);
    EXPECT_EQ(Constants::homeUrl(), QString::fromUtf8(BuildSettings::defaultWebsiteUrl));
    EXPECT_TRUE(QUrl(Constants::apiBaseUrl()).path().endsWith(QStringLiteral("/api/v1/")));

    // Declared before `program`, so it is destroyed after it: the container owns the store, and
    // the store uses f.http.
    Fixture f;
    auto manager = std::make_unique<GlobalConfigManager>(f.http, f.options());
    // Taken before the move below, which leaves `manager` empty. The container owns the object
    // from then on, and the pointer is valid as long as `program` lives.
    GlobalConfigManager* store = manager.get();
    testsupport::TestContainer::Options options;
    options.cloud = std::move(manager);
    testsupport::TestContainer program(std::move(options));
    const Request* request = program.get<Request>();
    // The container must give out the very object handed in, not a second store with a record of
    // its own.
    EXPECT_EQ(program.get<GlobalConfigManager>(), store);
    // Not fetched yet: the default record.
    EXPECT_EQ(request->accountApiUrl(QStringLiteral("user/getSubscribe")),
              QStringLiteral("xxxxx/user/getSubscribe"));
    ASSERT_TRUE(testsupport::runTask(store->fetchConfig()));
    // Read at every call: a refreshed document counts at once.
    EXPECT_EQ(request->accountApiUrl(QStringLiteral("user/getSubscribe")),
              QStringLiteral("http://api.test/api/v1/user/getSubscribe"));
    EXPECT_EQ(store->websiteUrl(), QStringLiteral("https://www.site.test"));
}

TEST(GlobalConfigManager, PeriodicRefreshFetchesAgainAndReports) {
    Fixture f;
    GlobalConfigManager::Options options = f.options();
    // Short, so that several refreshes fit in the test's ten-second waits.
    options.refreshInterval = 300ms;
    GlobalConfigManager manager(f.http, options);
    // Run before the capture starts, so init()'s lines are not recorded and the first captured
    // line is the refresh's own.
    testsupport::runTask(manager.init());
    ConsoleCapture console;
    f.servers[0]->setHandler(
        ScriptedHttpServer::always(jsonReply(document(1, QStringLiteral("http://new.test/")))));
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return console.find(QStringLiteral("后台配置更新成功")) >= 0; }, 10s));
    EXPECT_EQ(console.lines().first(), QStringLiteral("定期更新云端配置..."));
    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://new.test/"));

    for (auto& server : f.servers)
        server->setHandler(ScriptedHttpServer::always(jsonReply("{}", 503)));
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return console.find(QStringLiteral("后台配置更新失败")) >= 0; }, 10s));
    // A failed refresh leaves the last accepted record in force.
    EXPECT_EQ(manager.baseApiUrl(), QStringLiteral("http://new.test/"));
    // Let a tick's fetch end before the store goes away.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !manager.isLoading(); }, 10s));
}

TEST(GlobalConfigManager, ConsoleLinesShowNoQueryOfAnAddress) {
    Fixture f;
    // The primary fails on purpose, so that the test covers the failure line as well as the
    // attempt line.
    f.servers[0]->setHandler(
        ScriptedHttpServer::always(ScriptedHttpServer::response(404, "no", {}, "Not Found")));
    GlobalConfigManager::Options options = f.options();
    options.addresses[0].url = QUrl(f.servers[0]->url(QStringLiteral("/vnn-pc.json?key=SECRET-7")));
    GlobalConfigManager manager(f.http, options);
    ConsoleCapture console;
    // Succeeds through the first backup, which still gives the fixture's accepting answer.
    ASSERT_TRUE(testsupport::runTask(manager.fetchConfig()));
    EXPECT_FALSE(console.text().contains(QStringLiteral("SECRET-7")));
    // find() matches a prefix and would also accept a line that went on with the query; the check
    // above is what rules that out.
    EXPECT_GE(console.find(QStringLiteral("正在尝试主地址: ") +
                           f.servers[0]->url(QStringLiteral("/vnn-pc.json"))),
              0);
    EXPECT_GE(console.find(QStringLiteral("主地址 请求失败: ")), 0);
}
