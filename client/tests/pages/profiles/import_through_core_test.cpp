// A subscription the direct way cannot reach, as behind a filtering network: the origin serves
// on 127.0.0.1 inside a network namespace of the test's own, where nothing on this machine's
// loopback can reach it; an HTTP proxy (Debian's tinyproxy) inside that namespace can, and the
// running core's profile sends everything to that proxy. The client's direct attempt is refused;
// the second one, through the core's mixed port, imports the subscription. Needs root (network
// namespaces), tinyproxy and python3 (the origin); skipped without them.
#include "../../source/account/console_capture.h"
#include "app/pages/profiles/profiles_controller.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/request.h"
#include "free_port.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::runTask;
using testsupport::spinUntil;

namespace {

const QByteArray kOriginProfile =
    "proxy-groups:\n  - {name: 远端, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,远端\n";

// The arguments reach the program as a list and no shell sees them, so names need no quoting.
// `command` must hold at least the program's name. A process that crashed gives -1, so a caller
// that tests for nonzero counts it as a failure as well.
int run(const QStringList& command) {
    QProcess process;
    process.start(command.first(), command.mid(1));
    process.waitForFinished(10000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A network namespace joined to this one by a veth pair; its own loopback is out of reach.
class Namespace {
public:
    Namespace() {
        const qint64 pid = QCoreApplication::applicationPid();
        _name = QStringLiteral("ohst%1").arg(pid);
        // The remainder keeps at most seven digits, so a name has at most ten characters and stays
        // below Linux's limit of 15 for an interface name.
        _outside = QStringLiteral("vo%1a").arg(pid % 10000000);
        _inside = QStringLiteral("vo%1b").arg(pid % 10000000);
        // Gives 1 to 250, which is always a valid third octet: 12345 % 250 is 95, so net is 96.
        const int net = static_cast<int>(pid % 250) + 1;
        _hostAddress = QStringLiteral("10.214.%1.1").arg(net);
        _address = QStringLiteral("10.214.%1.2").arg(net);
        // The order matters: the namespace must exist before the veth peer can be placed in it,
        // and both ends before they get addresses. A /30 holds exactly two usable hosts, one for
        // each end. The loopback of a new namespace starts down, and without the last step the
        // proxy could not connect to the origin on 127.0.0.1.
        const QStringList steps[] = {
            {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), _name},
            {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"), _outside,
             QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
             QStringLiteral("name"), _inside, QStringLiteral("netns"), _name},
            {QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
             _hostAddress + QStringLiteral("/30"), QStringLiteral("dev"), _outside},
            {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), _outside,
             QStringLiteral("up")},
            {QStringLiteral("ip"), QStringLiteral("-n"), _name, QStringLiteral("addr"),
             QStringLiteral("add"), _address + QStringLiteral("/30"), QStringLiteral("dev"),
             _inside},
            {QStringLiteral("ip"), QStringLiteral("-n"), _name, QStringLiteral("link"),
             QStringLiteral("set"), _inside, QStringLiteral("up")},
            {QStringLiteral("ip"), QStringLiteral("-n"), _name, QStringLiteral("link"),
             QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
        };
        // Stops at the first failing step, since the later ones build on it. A constructor has no
        // result to return, so the command is kept in _error and the test checks that before using
        // the namespace.
        for (const QStringList& step : steps) {
            if (run(step) != 0) {
                _error = QStringLiteral("failed: ") + step.join(QLatin1Char(' '));
                return;
            }
        }
    }
    // Also runs after a setup that stopped halfway. The processes end before the namespace is
    // deleted, because a process still inside would keep it alive after its name is gone. Deleting
    // it destroys the inner veth end, and the outer one goes with it.
    ~Namespace() {
        for (auto& process : _processes) {
            process->kill();
            process->waitForFinished(5000);
        }
        run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), _name});
    }

    // Empty when every setup step succeeded, otherwise the first command that failed.
    const QString& error() const { return _error; }
    const QString& address() const { return _address; }  // inside, reachable from here
    const QString& hostAddress() const { return _hostAddress; }

    // Runs `command` inside the namespace until the end of the test, its output read by the test.
    QProcess* start(const QStringList& command) {
        auto process = std::make_unique<QProcess>();
        // Errors join the normal output, so when the origin fails to start, its traceback shows up
        // in the text the test prints.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(
            QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), _name} + command);
        // The vector owns the process and the caller gets a plain pointer, which must not be
        // deleted. It stays valid when the vector grows, because only the unique_ptrs move.
        _processes.push_back(std::move(process));
        return _processes.back().get();
    }

private:
    QString _name, _outside, _inside, _hostAddress, _address, _error;
    std::vector<std::unique_ptr<QProcess>> _processes;
};

// Connects and hangs up without sending anything. A refusal and a silence of 300 ms both give
// false, so it serves to wait for the proxy and to show that a port is closed.
bool answers(const QString& host, quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(host, port);
    return socket.waitForConnected(300);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ImportThroughCore, ASubscriptionTheDirectWayCannotReachComesThroughTheCore) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty()) {
        GTEST_SKIP() << "needs root, tinyproxy and python3";
    }
    Namespace ns;
    ASSERT_TRUE(ns.error().isEmpty()) << ns.error().toStdString();

    // The origin: 127.0.0.1 inside the namespace, on a port nothing here listens on.
    QTemporaryDir origin;
    {
        // The inner scope closes the file, which flushes it, before the server can be asked for
        // it.
        QFile file(origin.filePath(QStringLiteral("sub.yaml")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kOriginProfile);
    }
    const quint16 originPort = freePort();
    // With -u Python does not buffer its output. Otherwise the "Serving HTTP" line could stay in
    // the buffer of the pipe, and the wait below would run out.
    QProcess* server = ns.start(
        {QStringLiteral("python3"), QStringLiteral("-u"), QStringLiteral("-m"),
         QStringLiteral("http.server"), QString::number(originPort), QStringLiteral("--bind"),
         QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), origin.path()});
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
            // readAll empties the channel, so the pieces are collected in `said` in case the line
            // arrives split.
            said += server->readAll();
            return said.contains("Serving HTTP");
        },
        10s))
        << said.constData();
    // The only way to it: an HTTP proxy inside, listening on the namespace's outer address.
    const QString proxyConf = origin.filePath(QStringLiteral("tinyproxy.conf"));
    {
        QFile file(proxyConf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("Port 8888\nListen %1\nAllow %2\nTimeout 30\nMaxClients 20\n")
                       .arg(ns.address(), ns.hostAddress())
                       .toUtf8());
    }
    // With -d tinyproxy stays in the foreground and remains the process held here, so killing it
    // at the end really stops the proxy.
    QProcess* proxy = ns.start(
        {QStringLiteral("tinyproxy"), QStringLiteral("-d"), QStringLiteral("-c"), proxyConf});
    ASSERT_TRUE(spinUntil([&] { return answers(ns.address(), 8888); }, 10s));

    // The program over the running core, whose profile sends everything to that proxy.
    testsupport::TestContainer program(screentest::onRunningCore());
    auto* request = program.get<Request>();
    auto* core = program.get<CoreConfig>();
    auto* app = program.get<AppConfig>();
    const QString upstream = screentest::runningCore().home + QStringLiteral("/upstream.yaml");
    {
        QFile file(upstream);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            QStringLiteral("proxies:\n  - {name: 上游, type: http, server: %1, port: 8888}\n"
                           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [上游]}\n"
                           "rules:\n  - MATCH,Proxy\n")
                .arg(ns.address())
                .toUtf8());
    }
    ASSERT_TRUE(runTask(request->changeConfig(upstream)));
    const quint16 mixedPort = freePort();
    // An empty result means the core accepted the port; a value stands for a failure.
    ASSERT_FALSE(runTask(request->serveMixedPort(mixedPort)).has_value());
    runTask(core->asyncConfig());
    ASSERT_EQ(core->mixedPort(), mixedPort);
    runTask(app->init());

    // Python's server ignores the query when it looks up the file, so the token changes nothing in
    // the answer. It is there to be searched for in the console afterwards.
    const QString address =
        QStringLiteral("http://127.0.0.1:%1/sub.yaml?token=SECRET-1").arg(originPort);
    // If something here did listen on this port, the direct attempt could connect and the retry
    // would go untested.
    ASSERT_FALSE(answers(QStringLiteral("127.0.0.1"), originPort)) << "the direct way is open";
    ProfileController controller(request, app);
    QStringList snacks;
    controller.setSnackBar([&](const QString& text) { snacks.append(text); });
    auto profile = std::make_shared<ProfileURL>(ProfileURL::emptyBean());
    profile->url = address;
    testsupport::ConsoleCapture console;
    runTask(controller.addProfile(profile), 60s);

    ASSERT_EQ(app->profiles().size(), 1);
    const QString file = app->profiles()[0]->file;
    EXPECT_EQ(readFile(QDir(app->profilesDir()).filePath(file)), kOriginProfile);
    EXPECT_EQ(app->selectedFileText(), file);
    EXPECT_EQ(snacks, QStringList{QStringLiteral("导入成功（经内核代理下载）")});
    // find gives the index of the line, or a negative number when there is none, so the check
    // below must come before lines()[retry].
    const qsizetype retry = console.find(QStringLiteral("订阅直连下载失败: 服务器拒绝连接（"));
    ASSERT_GE(retry, 0) << console.text().toStdString();
    EXPECT_TRUE(console.lines()[retry].endsWith(
        QStringLiteral("，通过内核代理 127.0.0.1:%1 重试").arg(mixedPort)));
    EXPECT_GE(console.find(QStringLiteral("订阅下载完成（经内核代理下载）")), 0);
    EXPECT_FALSE(console.text().contains(QStringLiteral("SECRET-1")));

    // With the proxy gone neither way works, and the error says both.
    proxy->kill();
    // Waits for the proxy to be gone, as it might otherwise still serve the second import.
    proxy->waitForFinished(5000);
    auto again = std::make_shared<ProfileURL>(ProfileURL::emptyBean());
    again->url = address;
    // Keeping the exception apart lets the test fail clearly when nothing was thrown, before the
    // text is examined.
    std::exception_ptr failure;
    try {
        runTask(controller.addProfile(again), 60s);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        EXPECT_TRUE(text.startsWith(QStringLiteral("直连失败：服务器拒绝连接（"))) << e.what();
        EXPECT_TRUE(text.contains(QStringLiteral("；经内核代理重试也失败："))) << e.what();
    }
    EXPECT_EQ(app->profiles().size(), 1);
}

}  // namespace
