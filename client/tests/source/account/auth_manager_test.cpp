// Sign-in, registration, sign-out and the restored state against a scripted account service on
// loopback: every failure class with its exact user-facing text, the diagnostic blocks, the
// stored keys, and that no console output carries a password, token or credential.
#include "account_fixture.h"
#include "app/bean/subscribe_bean.h"
#include "app/exceptions/message_exception.h"
#include "console_capture.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const QString kEmail = QStringLiteral("user@example.com");

// The message of the MessageException that `task` fails with.
QString failureOf(QCoro::Task<void> task, std::chrono::milliseconds limit = 40s) {
    // Turns each outcome into text, so a test needs one comparison and a mismatch shows what
    // happened. Another exception type gets a prefix and success gives "no failure", so neither
    // can pass for an expected message. The limit has to be longer than the client's own
    // time-outs, or the time-out tests would end on the limit instead.
    try {
        runTask(std::move(task), limit);
    } catch (const MessageException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

// A listening socket whose accept queue is full: new connections never complete, so a client
// waits until its connect time-out.
class StalledListener {
public:
    StalledListener() {
        // The address is zero-initialised, so the port passed to bind() is 0 and the kernel picks
        // a free one. getsockname() then reads the chosen port back, in network byte order.
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_fd, 0);
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        // Nothing ever calls accept(), so these connections stay in the queue and use it up. Even
        // a backlog of 0 admits a connection on Linux, which is why several are made. They are
        // non-blocking because a blocking connect() would hang here as soon as the queue is full.
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open until the destructor, so the queue stays occupied for as long as the
            // object lives.
            _fillers.push_back(filler);
        }
    }
    ~StalledListener() {
        for (int fd : _fillers)
            ::close(fd);
        ::close(_fd);
    }
    quint16 port() const { return _port; }

private:
    int _fd = -1;
    quint16 _port = 0;
    std::vector<int> _fillers;
};

// The bytes are copied into the closure, since the reply is called long after the argument of
// reply() is gone.
AccountFixture::Reply reply(const QByteArray& bytes) {
    return [bytes](const RecordedRequest&, QTcpSocket* s) { s->write(bytes); };
}

enum class Op { login, registration };

// A plain function that passes on the task of the method it picks, so one test body can run the
// same steps for sign-in and registration.
QCoro::Task<void> act(AuthManager& auth, Op op, const QString& email = kEmail,
                      const QString& password = kPassword) {
    return op == Op::login ? auth.login(email, password) : auth.registerUser(email, password);
}

struct FailureRow {
    // Also becomes the suffix of the generated test name, so it has to be unique in the table and
    // made of letters and digits.
    const char* name;
    Op op;
    // The complete HTTP response, with status line and headers, written to the socket as it
    // stands.
    QByteArray answer;
    QString expected;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// a dump of raw bytes.
void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class SignInFailures : public ::testing::TestWithParam<FailureRow> {};

TEST_P(SignInFailures, ShowTheClassifiedText) {
    const FailureRow& row = GetParam();
    AccountFixture f;
    (row.op == Op::login ? f.login : f.registration) = reply(row.answer);
    // The spy and the console capture come after the fixture, so nothing from its set-up is
    // counted.
    QSignalSpy loggedIn(f.auth, &AuthManager::isLoggedInChanged);
    ConsoleCapture console;

    EXPECT_EQ(failureOf(act(*f.auth, row.op)), row.expected) << console.text().toStdString();
    EXPECT_FALSE(f.auth->isLoggedIn());
    EXPECT_TRUE(f.auth->loginEmail().isEmpty());
    EXPECT_EQ(loggedIn.count(), 0);
    // The key must be missing altogether, not stored as false: a refused sign-in writes nothing.
    // Signing out, by contrast, does leave false behind.
    EXPECT_FALSE(f.preferences->getBool(QStringLiteral("login_state")).has_value());
}

const QByteArray kText = "text/plain";

// A 200 whose status is not success is reported with the prefix and "Exception: ", while the
// message of a 422 is shown bare. Codes 201 and 202 fail even with a successful body. In a 422 a
// null message becomes the text "null", but a missing one gives the network error text. A
// text/plain body is still read as JSON: "{oops" gives the parse error text, {"message":"参数错误"}
// gives 参数错误, and an empty message falls back to the network error.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInFailures,
    ::testing::Values(
        FailureRow{"LoginOtherStatus", Op::login,
                   jsonResponse(200, R"({"status":"fail","message":"账号已被封禁"})"),
                   QStringLiteral("登录失败：Exception: 账号已被封禁")},
        FailureRow{"LoginNoMessage", Op::login, jsonResponse(200, R"({"status":"fail"})"),
                   QStringLiteral("登录失败：Exception: 登录失败，请检查用户名和密码")},
        FailureRow{"LoginSuccessWithoutData", Op::login,
                   jsonResponse(200, R"({"status":"success"})"),
                   QStringLiteral("登录失败：Exception: 登录失败，请检查用户名和密码")},
        FailureRow{"LoginCreated", Op::login, jsonResponse(201, loginSuccessBody()),
                   QStringLiteral("登录失败：Exception: 登录失败：网络错误")},
        FailureRow{"Login422Message", Op::login,
                   jsonResponse(422, R"({"message":"邮箱或密码错误"})"),
                   QStringLiteral("邮箱或密码错误")},
        FailureRow{"Login422NullMessage", Op::login, jsonResponse(422, R"({"message":null})"),
                   QStringLiteral("null")},
        FailureRow{"Login422WithoutMessage", Op::login, jsonResponse(422, R"({"errors":{}})"),
                   QStringLiteral("登录失败：网络连接错误")},
        FailureRow{"Login400Empty", Op::login, jsonResponse(400, ""),
                   QStringLiteral("登录失败：网络连接错误")},
        FailureRow{"Login400InvalidJsonText", Op::login,
                   ScriptedHttpServer::response(400, "{oops", {{"Content-Type", kText}}),
                   QStringLiteral("登录失败：服务器响应解析错误")},
        FailureRow{"Login400JsonText", Op::login,
                   ScriptedHttpServer::response(400, R"({"message":"参数错误"})",
                                                {{"Content-Type", kText}}),
                   QStringLiteral("参数错误")},
        FailureRow{
            "Login400JsonTextEmptyMessage", Op::login,
            ScriptedHttpServer::response(400, R"({"message":""})", {{"Content-Type", kText}}),
            QStringLiteral("登录失败：网络连接错误")},
        FailureRow{"Login200NotAnObject", Op::login, jsonResponse(200, "[1,2]"),
                   QStringLiteral("登录失败：LoginResponse: expected a JSON object, got array")},
        FailureRow{"RegisterOtherStatus", Op::registration,
                   jsonResponse(200, R"({"status":"fail","message":"邮箱已被注册"})"),
                   QStringLiteral("注册失败：Exception: 邮箱已被注册")},
        FailureRow{"RegisterNoMessage", Op::registration, jsonResponse(200, R"({"status":"x"})"),
                   QStringLiteral("注册失败：Exception: 注册失败，请检查输入信息")},
        FailureRow{"RegisterAccepted", Op::registration, jsonResponse(202, loginSuccessBody()),
                   QStringLiteral("注册失败：Exception: 注册失败：网络错误")},
        FailureRow{"Register422Message", Op::registration,
                   jsonResponse(422, R"({"message":"邮箱格式不正确"})"),
                   QStringLiteral("邮箱格式不正确")},
        FailureRow{"Register400InvalidJsonText", Op::registration,
                   ScriptedHttpServer::response(400, "not json", {{"Content-Type", kText}}),
                   QStringLiteral("注册失败：服务器响应解析错误")},
        FailureRow{"Register400Empty", Op::registration, jsonResponse(400, ""),
                   QStringLiteral("注册失败：网络连接错误")}),
    [](const auto& info) { return std::string(info.param.name); });

// A 500: the prefix and the HTTP client's own message, as the error block printed it.
TEST(AuthManager, ServerErrorShowsTheClientMessage) {
    // A new fixture for each operation keeps the replies and recorded requests of one from
    // reaching the other.
    for (Op op : {Op::login, Op::registration}) {
        AccountFixture f;
        (op == Op::login ? f.login : f.registration) =
            reply(jsonResponse(500, R"({"message":"boom"})"));
        ConsoleCapture console;
        const QString failure = failureOf(act(*f.auth, op));
        const qsizetype at = console.find(QStringLiteral("错误消息: "));
        // find() gives a line index, or -1 when there is no match. The assertion stops the test
        // before -1 could be used as an index.
        ASSERT_GE(at, 0) << console.text().toStdString();
        // The label 错误消息: and the space after it are 6 characters, so mid(6) leaves only the
        // client's message. Its wording is not fixed here; the test only requires that the user
        // sees the same text as the log.
        const QString message = console.lines()[at].mid(6);
        EXPECT_FALSE(message.isEmpty());
        EXPECT_EQ(failure,
                  (op == Op::login ? QStringLiteral("登录失败：") : QStringLiteral("注册失败：")) +
                      message);
        EXPECT_GE(console.find(QStringLiteral("错误类型: badResponse")), 0);
        EXPECT_GE(console.find(QStringLiteral("错误响应状态码: 500")), 0);
    }
}

TEST(AuthManager, EmptyFieldsFailBeforeAnyRequest) {
    AccountFixture f;
    // Both null strings and strings of blanks are tried, so a check for isEmpty() alone in the
    // client would not be enough to pass.
    const QList<QPair<QString, QString>> rows{{QString(), kPassword},
                                              {kEmail, QString()},
                                              {QStringLiteral("  "), kPassword},
                                              {kEmail, QStringLiteral("\t ")}};
    for (const auto& [email, password] : rows) {
        EXPECT_EQ(failureOf(f.auth->login(email, password)),
                  QStringLiteral("用户名和密码不能为空"));
        EXPECT_EQ(failureOf(f.auth->registerUser(email, password)),
                  QStringLiteral("用户名和密码不能为空"));
    }
    // The refusal has to come before any network use, so neither path may have been requested by
    // any of the rows.
    EXPECT_TRUE(f.requestsTo("/api/v1/passport/auth/login").isEmpty());
    EXPECT_TRUE(f.requestsTo("/api/v1/passport/auth/register").isEmpty());
}

TEST(AuthManager, ConnectTimeOutAndRefusedConnection) {
    AccountFixture f;
    StalledListener stalled;
    // A separate Request and AuthManager are used, so the fixture's own stores keep their set-up.
    // The stalled listener is declared first and so outlives both.
    auto request = std::make_unique<Request>(
        QStringLiteral("127.0.0.1:9"),
        QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(stalled.port())));
    // The URL comes from the cloud configuration: point it at the stalled listener.
    f.server.setHandler([&](const RecordedRequest&, QTcpSocket* s) {
        // This handler replaces the fixture's routing completely: from here on the server answers
        // every path with the cloud document. The sign-in itself goes to the stalled port.
        s->write(jsonResponse(
            200, cloudDocument(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(stalled.port()))));
    });
    // The record changes only when it is fetched again. If this failed, the sign-in would go to
    // the old address and the test would prove nothing, hence the assertion.
    ASSERT_TRUE(runTask(f.cloud->fetchConfig()));
    request->setCloudConfig(f.cloud);
    AuthManager auth(request.get(), f.preferences);
    ConsoleCapture console;
    EXPECT_EQ(failureOf(auth.login(kEmail, kPassword)), QStringLiteral("登录失败：连接超时"));
    EXPECT_GE(console.find(QStringLiteral("错误类型: connectionTimeout")), 0)
        << console.text().toStdString();
    EXPECT_GE(console.find(QStringLiteral("没有收到服务器响应")), 0);

    // Nothing listening at all: the client's message after the prefix.
    QTcpServer probe;
    // Listening on port 0 yields a free port, and closing the listener at once leaves a port that
    // refuses connections. This gives an immediate refusal instead of the time-out tested above.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 closed = probe.serverPort();
    probe.close();
    f.server.setHandler([&](const RecordedRequest&, QTcpSocket* s) {
        s->write(jsonResponse(
            200, cloudDocument(QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(closed))));
    });
    ASSERT_TRUE(runTask(f.cloud->fetchConfig()));
    // The same "no response" line is expected again below, so the output of the first attempt must
    // be gone or it would satisfy that check.
    console.clear();
    const QString refused = failureOf(auth.registerUser(kEmail, kPassword));
    EXPECT_TRUE(refused.startsWith(QStringLiteral("注册失败："))) << refused.toStdString();
    // The prefix 注册失败： is 5 characters long, so a longer text means that a message really follows
    // it.
    EXPECT_GT(refused.size(), 5);
    EXPECT_GE(console.find(QStringLiteral("没有收到服务器响应")), 0);
}

TEST(AuthManager, ReceiveTimeOut) {
    for (Op op : {Op::login, Op::registration}) {
        // The request is accepted and read but never answered, and the connection stays open.
        // Connecting therefore succeeds, and only the wait for the response can run out.
        AccountFixture f;
        (op == Op::login ? f.login : f.registration) = [](const RecordedRequest&, QTcpSocket*) {};
        ConsoleCapture console;
        EXPECT_EQ(failureOf(act(*f.auth, op)), op == Op::login
                                                   ? QStringLiteral("登录失败：响应超时")
                                                   : QStringLiteral("注册失败：响应超时"));
        EXPECT_GE(console.find(QStringLiteral("错误类型: receiveTimeout")), 0);
    }
}

TEST(AuthManager, SignInRequestAndDiagnosticBlocks) {
    AccountFixture f;
    // The cookie carries the credential to check that its value is masked, and X-Trace is sent
    // twice to check how repeated headers are printed.
    f.login = reply(jsonResponse(
        200, loginSuccessBody(),
        {{"Set-Cookie", "session=" + kAuthData.toUtf8()}, {"X-Trace", "a"}, {"X-Trace", "b"}}));
    QSignalSpy loggedIn(f.auth, &AuthManager::isLoggedInChanged);
    QSignalSpy email(f.auth, &AuthManager::loginEmailChanged);
    ConsoleCapture console;
    runTask(f.auth->login(kEmail, kPassword));

    // What went over the wire.
    const auto sent = f.requestsTo("/api/v1/passport/auth/login");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("User-Agent"), "Tidewire");
    EXPECT_TRUE(sent[0].header("Content-Type").startsWith("application/json"));
    // The body is parsed before it is compared, so its formatting does not matter. The two fields
    // with no value must still be sent, as empty strings.
    const Json body = JsonMapping::parse(sent[0].body);
    EXPECT_EQ(body, Json(JsonObject{{"email", kEmail.toStdString()},
                                    {"password", kPassword.toStdString()},
                                    {"recaptchaData", ""},
                                    {"inviteCode", ""},
                                    {"imei", kDeviceId.toStdString()}}));

    const QStringList& lines = console.lines();
    const QString url = f.apiBase() + QStringLiteral("passport/auth/login");
    ASSERT_GE(lines.size(), 12) << console.text().toStdString();
    const QStringList head{
        QStringLiteral("========== 登录请求开始 =========="),
        QStringLiteral("请求URL: ") + url,
        QStringLiteral("请求方法: POST"),
        QStringLiteral("请求头: {User-Agent: Tidewire}"),
        QStringLiteral("请求体参数:"),
        QStringLiteral("  email: ") + kEmail,
        QStringLiteral("  password: ****"),
        QStringLiteral("  recaptchaData: "),
        QStringLiteral("  inviteCode: "),
        QStringLiteral("  imei: ") + kDeviceId,
        QStringLiteral("完整请求体: {email: ") + kEmail +
            QStringLiteral(", password: ****, recaptchaData: , inviteCode: , imei: ") + kDeviceId +
            QStringLiteral("}")};
    for (int i = 0; i < head.size(); ++i)
        EXPECT_EQ(lines[i], head[i]) << i;
    // Times change from run to run, so only the label is compared.
    EXPECT_TRUE(lines[11].startsWith(QStringLiteral("请求发送时间: ")));
    EXPECT_EQ(lines[12], QStringLiteral("====================================="));
    EXPECT_EQ(lines[13], QStringLiteral("========== 登录请求响应 =========="));
    EXPECT_EQ(lines[14], QStringLiteral("响应状态码: 200"));
    EXPECT_EQ(lines[15], QStringLiteral("响应状态消息: OK"));
    EXPECT_EQ(lines[16], QStringLiteral("响应头:"));
    EXPECT_TRUE(lines.contains(QStringLiteral("  content-type: application/json")));
    // Header names are printed in lower case, and the cookie's value is replaced as a whole.
    EXPECT_TRUE(lines.contains(QStringLiteral("  set-cookie: ****")));
    // Two headers of the same name appear as one line, with the values joined in the order sent.
    EXPECT_TRUE(lines.contains(QStringLiteral("  x-trace: a, b")));
    // Masking goes by field and keeps the shape of the body, so the log still shows which fields
    // the server sent.
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "响应体: {status: success, message: 操作成功, data: {token: ****, auth_data: ****}}")))
        << console.text().toStdString();
    EXPECT_GE(console.find(QStringLiteral("响应接收时间: ")), 0);
    EXPECT_EQ(lines.last(), QStringLiteral("====================================="));

    // The state, in order, and the stored keys.
    EXPECT_TRUE(f.auth->isLoggedIn());
    EXPECT_EQ(f.auth->loginEmail(), kEmail);
    EXPECT_EQ(f.auth->loginToken(), kToken);
    EXPECT_EQ(f.auth->loginAuthData(), kAuthData);
    // One change gives one signal; a second emission for the same sign-in would be counted here.
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_EQ(email.count(), 1);
    EXPECT_EQ(f.preferences->getBool(QStringLiteral("login_state")), true);
    EXPECT_EQ(f.preferences->getString(QStringLiteral("login_email")), kEmail);
    // The token and the credential are read from the protected storage itself, so a value kept
    // anywhere else would not pass. The flag and the email are expected in the ordinary
    // preferences.
    EXPECT_EQ(f.storage->values.value(QStringLiteral("login_token")), kToken);
    EXPECT_EQ(f.storage->values.value(QStringLiteral("login_auth_data")), kAuthData);
    // Credentials are not in the settings file.
    QFile file(f.settingsFile());
    // The file is read from disk and not through Preferences, so the check covers the bytes
    // actually written under any key.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray settings = file.readAll();
    EXPECT_FALSE(settings.contains(kToken.toUtf8()));
    EXPECT_FALSE(settings.contains(kAuthData.toUtf8()));
    EXPECT_FALSE(settings.contains(kPassword.toUtf8()));
}

TEST(AuthManager, TooManyRequestsPrintsTheWarningLines) {
    struct Row {
        Op op;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool warning;
        bool interval;
    };
    // The warning belongs to sign-in alone: registration prints neither line even when Retry-After
    // is present. The interval line also needs the header, so the second row expects the warning
    // without it.
    const Row rows[] = {{Op::login, {{"Retry-After", "60"}}, true, true},
                        {Op::login, {}, true, false},
                        {Op::registration, {{"Retry-After", "60"}}, false, false}};
    for (const Row& row : rows) {
        AccountFixture f;
        (row.op == Op::login ? f.login : f.registration) =
            reply(jsonResponse(429, R"({"message":"请求过于频繁"})", row.headers));
        ConsoleCapture console;
        // The text shown to the user is ignored here; this test looks only at the printed lines
        // and the number of requests.
        failureOf(act(*f.auth, row.op));
        EXPECT_EQ(console.find(QStringLiteral(
                      "⚠️ 收到429错误 - 请求过于频繁，建议稍后重试")) >= 0,
                  row.warning);
        EXPECT_EQ(console.find(QStringLiteral("建议重试间隔: 60秒")) >= 0, row.interval);
        // The request is not repeated.
        EXPECT_EQ(f.requestsTo(row.op == Op::login ? "/api/v1/passport/auth/login"
                                                   : "/api/v1/passport/auth/register")
                      .size(),
                  1);
    }
}

TEST(AuthManager, RegistrationErrorBlockCarriesTheResponse) {
    AccountFixture f;
    f.registration = reply(jsonResponse(422, R"({"message":"邮箱已被注册"})"));
    ConsoleCapture console;
    EXPECT_EQ(failureOf(f.auth->registerUser(kEmail, kPassword)), QStringLiteral("邮箱已被注册"));
    const qsizetype at = console.find(QStringLiteral("========== 注册请求错误 =========="));
    // The lines below are addressed relative to this heading, so the test has to stop if it is
    // absent.
    ASSERT_GE(at, 0) << console.text().toStdString();
    EXPECT_EQ(console.lines()[at + 1], QStringLiteral("错误类型: badResponse"));
    EXPECT_TRUE(console.lines()[at + 2].startsWith(QStringLiteral("错误消息: ")));
    EXPECT_TRUE(console.lines()[at + 3].startsWith(QStringLiteral("错误发生时间: ")));
    EXPECT_EQ(console.lines()[at + 4], QStringLiteral("错误响应状态码: 422"));
    // "Status" is the reason phrase that jsonResponse() gives to every code other than 200.
    EXPECT_EQ(console.lines()[at + 5], QStringLiteral("错误响应状态消息: Status"));
    EXPECT_EQ(console.lines()[at + 6], QStringLiteral("错误响应头:"));
    // From here on the test searches instead of counting lines, because the number of header lines
    // before the body depends on what the server sends.
    EXPECT_GE(console.find(QStringLiteral("错误响应体: {message: 邮箱已被注册}")), 0);
    // The warning for too many requests must not appear for a 422.
    EXPECT_EQ(console.find(QStringLiteral("⚠️")), -1);
    EXPECT_EQ(console.lines().last(), QStringLiteral("====================================="));
}

TEST(AuthManager, BodyThatIsNotAnObjectGivesTheExceptionBlock) {
    AccountFixture f;
    // The body is valid JSON, a string, so parsing succeeds and the failure comes from mapping it
    // to an object. That is why the exception block is printed, with its own heading, and not the
    // error block used for bad status codes.
    f.login = reply(jsonResponse(200, "\"just text\""));
    ConsoleCapture console;
    const QString failure = failureOf(f.auth->login(kEmail, kPassword));
    EXPECT_TRUE(failure.startsWith(QStringLiteral("登录失败：LoginResponse: ")))
        << failure.toStdString();
    const qsizetype at = console.find(QStringLiteral("========== 登录请求异常 =========="));
    ASSERT_GE(at, 0);
    EXPECT_EQ(console.lines()[at + 1], QStringLiteral("异常类型: JsonMappingError"));
    EXPECT_TRUE(console.lines()[at + 2].startsWith(QStringLiteral("异常消息: LoginResponse: ")));
    EXPECT_TRUE(console.lines()[at + 3].startsWith(QStringLiteral("异常发生时间: ")));
    EXPECT_EQ(console.lines()[at + 4], QStringLiteral("====================================="));
}

TEST(AuthManager, PlaceholderBaseNeverSendsCredentialsAnywhere) {
    AccountFixture f;
    // The default record: "xxxxx".
    auto placeholder = std::make_unique<GlobalConfigManager>(f.request->http());
    // Only the source of the base URL is swapped; the fixture's Request and AuthManager stay in
    // use. The new manager has fetched nothing.
    f.request->setCloudConfig(placeholder.get());
    ConsoleCapture console;
    const QString failure = failureOf(f.auth->login(kEmail, kPassword));
    EXPECT_TRUE(failure.startsWith(QStringLiteral("登录失败："))) << failure.toStdString();
    // The address printed has no scheme or host, so the request cannot reach a server and ends as
    // one without a response. The fixture's server must not have seen it either.
    EXPECT_GE(console.find(QStringLiteral("请求URL: xxxxx/passport/auth/login")), 0);
    EXPECT_GE(console.find(QStringLiteral("没有收到服务器响应")), 0);
    EXPECT_TRUE(f.requestsTo("/api/v1/passport/auth/login").isEmpty());
}

TEST(AuthManager, SuccessWithoutCredentialSkipsTheRefresh) {
    AccountFixture f;
    f.login = reply(jsonResponse(200, loginSuccessBody(false)));
    runTask(f.auth->login(kEmail, kPassword));
    EXPECT_TRUE(f.auth->isLoggedIn());
    // The sign-in counts as successful with an empty credential. The refresh that follows must
    // then return normally without sending a request.
    EXPECT_TRUE(f.auth->loginAuthData().isEmpty());
    runTask(f.auth->fetchSubscribeInfo());
    EXPECT_TRUE(f.requestsTo("/api/v1/user/getSubscribe").isEmpty());
    EXPECT_FALSE(f.auth->hasSubscribeData());
}

TEST(AuthManager, SubscriptionRefreshCachesTheWholeAnswer) {
    AccountFixture f;
    runTask(f.auth->login(kEmail, kPassword));
    // Attached after the sign-in, so the count covers only what the refresh emits.
    QSignalSpy changed(f.auth, &AuthManager::subscribeDataChanged);
    ConsoleCapture console;
    runTask(f.auth->fetchSubscribeInfo());

    const auto sent = f.requestsTo("/api/v1/user/getSubscribe");
    // Exactly one request also shows that signing in does not fetch the subscription by itself.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "GET");
    // The header holds the auth_data value as received, with no scheme word in front.
    EXPECT_EQ(sent[0].header("Authorization"), kAuthData.toUtf8());
    EXPECT_EQ(sent[0].header("User-Agent"), "Tidewire");

    ASSERT_TRUE(f.auth->hasSubscribeData());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(f.auth->planName(), QStringLiteral("标准套餐"));
    EXPECT_EQ(f.auth->expiredAt(), QVariant::fromValue<qint64>(1893456000));
    // The store keeps the full URL including the token, although the printed answer below masks
    // the token.
    EXPECT_EQ(f.auth->subscribeUrl(),
              f.apiBase() + QStringLiteral("client/subscribe?token=") + kSubscribeToken);
    EXPECT_EQ(f.auth->subscribeInfo().value(QStringLiteral("email")).toString(), kEmail);
    EXPECT_EQ(f.auth->subscribeInfo()
                  .value(QStringLiteral("plan"))
                  .toMap()
                  .value(QStringLiteral("name"))
                  .toString(),
              QStringLiteral("标准套餐"));

    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith(QStringLiteral(
        "返回订阅信息: {status: success, message: 操作成功, data: {plan_id: 3, token: ****,")))
        << console.lines()[0].toStdString();

    // The answer contains the subscription token and the UUID, so the cache has to be in the
    // protected storage and, as checked at the end, not in the preferences.
    const Json cached = JsonMapping::parse(
        f.storage->values.value(QStringLiteral("cached_subscribe_data")).toUtf8());
    std::vector<std::string> keys;
    for (const auto& entry : cached.as_object())
        keys.emplace_back(entry.key());
    // The service never sent an "error" key, yet the cache has one: what is stored is the mapped
    // answer written out again, not the bytes received. The order of the keys is compared too.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "data", "error"}));
    EXPECT_EQ(JsonMapping::readText(cached.at("data").at("subscribe_url")), f.auth->subscribeUrl());
    EXPECT_FALSE(f.preferences->getString(QStringLiteral("cached_subscribe_data")).has_value());
}

TEST(AuthManager, FailedRefreshKeepsWhatIsKnownAndSaysNothing) {
    // A server error, a rejected credential, a success without data and an empty body: four ways
    // to get no usable subscription.
    const QList<QByteArray> answers{
        jsonResponse(500, "{}"), jsonResponse(401, R"({"message":"未登录"})"),
        jsonResponse(200, R"({"status":"success"})"), jsonResponse(200, "")};
    for (const QByteArray& answer : answers) {
        AccountFixture f;
        runTask(f.auth->login(kEmail, kPassword));
        runTask(f.auth->fetchSubscribeInfo());
        ASSERT_TRUE(f.auth->hasSubscribeData());
        // Taken after a good refresh, so the comparison below shows that the failed one neither
        // cleared nor rewrote the cache.
        const QString cache = f.storage->values.value(QStringLiteral("cached_subscribe_data"));
        f.subscribe = reply(answer);
        ConsoleCapture console;
        // runTask() would pass an exception on and fail the test, so this also checks that the
        // refresh keeps its failure to itself. Printing the received answer is still allowed,
        // which is why the loop accepts that one prefix.
        runTask(f.auth->fetchSubscribeInfo());
        EXPECT_EQ(f.auth->planName(), QStringLiteral("标准套餐"));
        EXPECT_EQ(f.storage->values.value(QStringLiteral("cached_subscribe_data")), cache);
        for (const QString& line : console.lines())
            EXPECT_TRUE(line.startsWith(QStringLiteral("返回订阅信息: "))) << line.toStdString();
    }
}

// Qt's network stack drops a header whose value is empty, so an empty credential reaches the
// server as no "Authorization" at all (AuthManager never sends one: it skips the refresh).
TEST(AuthManager, EmptyCredentialCarriesNoCredential) {
    AccountFixture f;
    // Calls Request directly, since going through AuthManager would never get as far as sending.
    runTask(f.request->getUserSubscribe(QString()));
    const auto sent = f.requestsTo("/api/v1/user/getSubscribe");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].header("Authorization").isEmpty());
}

TEST(AuthManager, CredentialWithLineBreaksIsRefused) {
    AccountFixture f;
    // A line break inside a header value would begin a new header line on the wire. The call must
    // throw before sending, so the server sees no request at all.
    EXPECT_THROW(runTask(f.request->getUserSubscribe(QStringLiteral("abc\r\nX-Injected: 1"))),
                 RequestError);
    EXPECT_TRUE(f.requestsTo("/api/v1/user/getSubscribe").isEmpty());
}

TEST(AuthManager, LogoutClearsStateAndEveryStoredKeyTwice) {
    AccountFixture f;
    runTask(f.auth->login(kEmail, kPassword));
    runTask(f.auth->fetchSubscribeInfo());
    // A clear copy of the token is planted next to the protected one, so signing out has to remove
    // the key from both places.
    f.preferences->setString(QStringLiteral("login_token"), QStringLiteral("old plain copy"));
    // The second round starts signed out with every key already gone, and must end in the same
    // state without an error.
    for (int round = 0; round < 2; ++round) {
        runTask(f.auth->logout());
        EXPECT_FALSE(f.auth->isLoggedIn());
        EXPECT_TRUE(f.auth->loginEmail().isEmpty());
        EXPECT_TRUE(f.auth->loginToken().isEmpty());
        EXPECT_TRUE(f.auth->loginAuthData().isEmpty());
        EXPECT_FALSE(f.auth->hasSubscribeData());
        // The flag stays stored as false, unlike the keys in the loop below, which must be absent.
        EXPECT_EQ(f.preferences->getBool(QStringLiteral("login_state")), false);
        for (const char* key :
             {"login_email", "login_token", "login_auth_data", "cached_subscribe_data"}) {
            // Each key is looked up in both stores, whichever one it normally lives in.
            EXPECT_FALSE(f.preferences->getString(QString::fromLatin1(key)).has_value()) << key;
            EXPECT_FALSE(f.storage->values.contains(QString::fromLatin1(key))) << key;
        }
    }
    // The device identifier survives.
    EXPECT_EQ(f.preferences->getString(QStringLiteral("cached_device_id_V7")), kDeviceId);
}

TEST(AuthManager, RestartRestoresTheSignInAndTheCachedSubscription) {
    AccountFixture f;
    runTask(f.auth->login(kEmail, kPassword));
    runTask(f.auth->fetchSubscribeInfo());
    // A second AuthManager on the same settings file and storage. It shares no memory of the
    // sign-in with the first, so all it knows has to come from loadLoginState().
    auto after = f.restarted();
    ConsoleCapture console;
    runTask(after->loadLoginState());
    EXPECT_TRUE(after->isLoggedIn());
    EXPECT_EQ(after->loginEmail(), kEmail);
    EXPECT_EQ(after->loginToken(), kToken);
    EXPECT_EQ(after->loginAuthData(), kAuthData);
    EXPECT_EQ(after->planName(), QStringLiteral("标准套餐"));
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("成功加载缓存的订阅数据")});
    // The single request is the refresh made before the restart; the plan name comes from the
    // cache.
    EXPECT_TRUE(f.requestsTo("/api/v1/user/getSubscribe").size() == 1);  // no server contact
}

TEST(AuthManager, RestoredStateEdgeCases) {
    struct Row {
        const char* name;
        // Runs on a new fixture before loadLoginState(), so it describes what an earlier run left
        // behind.
        std::function<void(AccountFixture&)> arrange;
        bool loggedIn;
        bool hasSubscription;
        QString line;  // printed line (prefix), empty: nothing printed
        // Checked only when true; a row with false makes no statement about the cache.
        bool cacheRemoved;
    };
    const std::vector<Row> rows{
        {"only login_state",
         [](AccountFixture& f) { f.preferences->setBool(QStringLiteral("login_state"), true); },
         true, false, QString(), false},
        {"nothing stored", [](AccountFixture&) {}, false, false, QString(), false},
        {"empty object cache",
         [](AccountFixture& f) {
             // An empty object counts as no cached data, not as a damaged cache, so nothing is
             // printed.
             f.storage->values.insert(QStringLiteral("cached_subscribe_data"),
                                      QStringLiteral("{}"));
         },
         false, false, QString(), false},
        {"blank cache",
         [](AccountFixture& f) {
             // Blank text is treated as absent too. Handed to a JSON parser it would be an error,
             // and the row expects no output.
             f.storage->values.insert(QStringLiteral("cached_subscribe_data"),
                                      QStringLiteral("  \n"));
         },
         false, false, QString(), false},
        {"null data",
         [](AccountFixture& f) {
             // Valid JSON with a null in place of the data gives no subscription and no message.
             f.storage->values.insert(QStringLiteral("cached_subscribe_data"),
                                      QStringLiteral("{\"data\":null}"));
         },
         false, false, QString(), false},
        {"not json",
         [](AccountFixture& f) {
             f.storage->values.insert(QStringLiteral("cached_subscribe_data"),
                                      QStringLiteral("not json"));
         },
         false, false, QStringLiteral("订阅数据缓存解析失败: "), true},
        {"data not mappable",
         [](AccountFixture& f) {
             // This is well-formed JSON, but the object lacks the fields of a subscription, so
             // mapping fails. It is handled like text that is no JSON: one line is printed and the
             // cache is dropped.
             f.storage->values.insert(QStringLiteral("cached_subscribe_data"),
                                      QStringLiteral("{\"data\":{\"u\":1}}"));
         },
         false, false, QStringLiteral("订阅数据缓存解析失败: "), true},
        {"plain fallback",
         [](AccountFixture& f) {
             f.preferences->setBool(QStringLiteral("login_state"), true);
             // The credential sits in the ordinary preferences and the protected storage is empty.
             // Loading has to find it there and move it, as checked after the loop's common part.
             f.preferences->setString(QStringLiteral("login_auth_data"), kAuthData);
         },
         true, false, QString(), false},
    };
    for (const Row& row : rows) {
        AccountFixture f;
        row.arrange(f);
        ConsoleCapture console;
        runTask(f.auth->loadLoginState());
        EXPECT_EQ(f.auth->isLoggedIn(), row.loggedIn) << row.name;
        EXPECT_EQ(f.auth->hasSubscribeData(), row.hasSubscription) << row.name;
        if (row.line.isEmpty()) {
            EXPECT_TRUE(console.lines().isEmpty())
                << row.name << ": " << console.text().toStdString();
        } else {
            ASSERT_EQ(console.lines().size(), 1) << row.name;
            EXPECT_TRUE(console.lines()[0].startsWith(row.line)) << row.name;
            // The text between prefix and suffix is the parser's own message, so only the two ends
            // are compared.
            EXPECT_TRUE(console.lines()[0].endsWith(QStringLiteral("，清除缓存"))) << row.name;
        }
        if (row.cacheRemoved) {
            EXPECT_FALSE(f.storage->values.contains(QStringLiteral("cached_subscribe_data")))
                << row.name;
        }
        if (std::string(row.name) == "plain fallback") {
            EXPECT_EQ(f.auth->loginAuthData(), kAuthData);
            // Moved into the protected storage; the clear copy is gone.
            EXPECT_EQ(f.storage->values.value(QStringLiteral("login_auth_data")), kAuthData);
            EXPECT_FALSE(f.preferences->getString(QStringLiteral("login_auth_data")).has_value());
        }
        // The flag alone is enough to count as signed in, but without a credential the refresh
        // must not contact the server.
        if (std::string(row.name) == "only login_state") {
            EXPECT_TRUE(f.auth->loginEmail().isEmpty());
            runTask(f.auth->fetchSubscribeInfo());
            EXPECT_TRUE(f.requestsTo("/api/v1/user/getSubscribe").isEmpty());
        }
    }
}

TEST(AuthManager, WithoutProtectedStorageTheSignInLastsOneSession) {
    AccountFixture f;
    // Set after the fixture is complete and before the sign-in, so every protected write in this
    // test fails.
    f.storage->broken = true;
    ConsoleCapture console;
    runTask(f.auth->login(kEmail, kPassword));
    // The credential is still held in memory, so the refresh works within this session although
    // nothing could be saved.
    runTask(f.auth->fetchSubscribeInfo());
    EXPECT_TRUE(f.auth->isLoggedIn());
    EXPECT_EQ(f.auth->loginAuthData(), kAuthData);
    EXPECT_TRUE(f.auth->hasSubscribeData());
    // The token, the credential and the subscription cache all meet the broken storage, but the
    // user is told only once.
    EXPECT_EQ(console.count(QStringLiteral("系统凭据存储不可用")), 1)
        << console.text().toStdString();

    // Nothing secret reached the settings file, and a restart is signed out.
    QFile file(f.settingsFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray settings = file.readAll();
    for (const QString& secret : {kToken, kAuthData, kSubscribeToken, kUuid, kPassword}) {
        EXPECT_FALSE(settings.contains(secret.toUtf8())) << secret.toStdString();
    }
    // Stored as false although the user is signed in now. With true, the next start would count as
    // signed in but have no credential.
    EXPECT_EQ(f.preferences->getBool(QStringLiteral("login_state")), false);
    // The restarted store gets the same broken storage, so loading also has to cope with reads
    // that fail.
    auto after = f.restarted();
    runTask(after->loadLoginState());
    EXPECT_FALSE(after->isLoggedIn());
    EXPECT_TRUE(after->loginAuthData().isEmpty());

    // Signing out still works.
    runTask(f.auth->logout());
    EXPECT_FALSE(f.auth->isLoggedIn());
}

// A whole run: registration, sign-in, subscription, restart, sign-out. No output of any kind
// carries the password, the token, the credential, the subscription token or the UUID.
QStringList* capturedMessages = nullptr;
// Qt takes a plain function pointer as message handler, so a capturing lambda cannot be used and
// the list is reached through the global pointer. While that is null, messages are dropped.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (capturedMessages)
        capturedMessages->append(message);
}

TEST(AuthManager, NoOutputCarriesASecret) {
    AccountFixture f;
    f.login =
        reply(jsonResponse(200, loginSuccessBody(), {{"Set-Cookie", "sid=" + kAuthData.toUtf8()}}));
    QStringList messages;
    // The list is connected before the handler is installed, and at the end the handler is put
    // back before the pointer is cleared, because the list is local to this test. Do not return
    // early between the two.
    capturedMessages = &messages;
    const auto previous = qInstallMessageHandler(captureMessage);
    ConsoleCapture console;

    runTask(f.auth->registerUser(kEmail, kPassword));
    runTask(f.auth->login(kEmail, kPassword));
    runTask(f.auth->fetchSubscribeInfo());
    auto after = f.restarted();
    runTask(after->loadLoginState());
    runTask(after->fetchSubscribeInfo());
    f.login = reply(jsonResponse(422, R"({"message":"邮箱或密码错误"})"));
    failureOf(f.auth->login(kEmail, kPassword));
    // The body is cut off in the middle of its JSON and still holds the token. Masking by field
    // cannot work on text that does not parse, so the failure must be reported without quoting the
    // body.
    f.login = reply(ScriptedHttpServer::response(400, "{\"token\":\"" + kToken.toUtf8() + "\",",
                                                 {{"Content-Type", "text/plain"}}));
    failureOf(f.auth->login(kEmail, kPassword));
    runTask(after->logout());

    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    const QString all = console.text() + QLatin1Char('\n') + messages.join(QLatin1Char('\n'));
    // An empty capture would pass the search for secrets, so the amount of output is checked to
    // show that the run really was recorded.
    EXPECT_GT(console.lines().size(), 40);
    for (const QString& secret : {kPassword, kToken, kAuthData, kSubscribeToken, kUuid}) {
        // Covers both channels together, the captured console and Qt's own messages.
        EXPECT_FALSE(all.contains(secret)) << secret.toStdString() << " appears in:\n"
                                           << all.toStdString();
    }
    // The masks must be there as well: this shows that the fields were printed and hidden, not
    // simply left out.
    EXPECT_GE(all.count(QStringLiteral("****")), 6);
}

}  // namespace
