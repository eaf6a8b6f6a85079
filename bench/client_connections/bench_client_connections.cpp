// The connections screen under load: a feed process serves the controller's connections stream
// on loopback with 2,000 live connections, one snapshot a second (10 % of the connections
// replaced and every counter moved each time); the client shows the real screen in a window.
// Printed: the time to decode a snapshot and update the table model (measured on the same
// snapshots before the run), and during the run the frames drawn per snapshot, the client's CPU
// share and its memory. `--minutes N` runs N minutes (a soak) and prints a line every minute.
#include "app/bean/json_mapping.h"
#include "app/component/overlay_service.h"
#include "app/component/window_manager.h"
#include "app/pages/connections/connections_page.h"
#include "app/pages/connections/connections_table.h"
#include "app/pages/module_container.h"
#include "app/pages/router.h"
#include "app/source/request.h"
#include "app/utils/clash_custom_messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Feed and client run from the same executable and so share this count; the client compares the
// page's connection count with it to recognise the first full snapshot.
constexpr int kConnections = 2000;
constexpr int kReplacedPerSecond = kConnections / 10;
constexpr int kRunSeconds = 60;  // the snapshots measured without a view, and one minute's run
constexpr int kWarmUpSeconds = 5;

// `--minutes N`: how long the run lasts (one minute unless told).
int runMinutes(const QStringList& arguments) {
    // indexOf() gives -1 when the flag is absent, and index 0 is the program's own name, hence `at
    // > 0`. A flag without a value gives 1; a value that is not a number becomes 0 and is raised
    // to 1 below.
    const qsizetype at = arguments.indexOf(QStringLiteral("--minutes"));
    const int minutes = at > 0 && arguments.size() > at + 1 ? arguments[at + 1].toInt() : 1;
    return std::max(1, minutes);
}

// The stream's content, second by second: the same sequence in the feed and in the measurement
// of decoding and model updates.
class SnapshotSource {
public:
    // Starts with serials 0 to 1999 and zero counters. next() replaces a tenth before it writes
    // anything, so the first snapshot sent already holds serials 200 to 2199.
    SnapshotSource() {
        for (int i = 0; i < kConnections; ++i) {
            add();
        }
    }

    QByteArray next() {
        // The oldest tenth closes, as many new ones open; every counter moves.
        _live.erase(_live.begin(), _live.begin() + kReplacedPerSecond);
        // New connections go to the back, which keeps _live ordered by age; the erase from the
        // front relies on that to close the oldest.
        for (int i = 0; i < kReplacedPerSecond; ++i) {
            add();
        }
        for (Live& c : _live) {
            // The step depends on the serial alone, so a connection grows by the same amount each
            // second and a run can be repeated. Serial 200 gains 1 + 1583800 % 50000 = 33801 bytes
            // up each time. The leading 1 makes the counter move even when the remainder is 0.
            c.upload += 1 + (c.serial * 7919) % 50000;
            c.download += 1 + (c.serial * 104729) % 400000;
            _upTotal += c.upload;
            _downTotal += c.download;
        }
        ++_second;
        return text();
    }

private:
    struct Live {
        qint64 serial;
        qint64 upload = 0;
        qint64 download = 0;
        QByteArray start;
    };

    // Serials only rise and are never reused, so the id that text() derives from one belongs to a
    // single connection for the whole run. The start time is formatted here once, and text()
    // merely copies it into each snapshot.
    void add() {
        const qint64 serial = _nextSerial++;
        const QDateTime start =
            QDateTime::currentDateTimeUtc().addSecs(-3600).addMSecs(serial * 10);
        _live.push_back(Live{serial, 0, 0, start.toString(Qt::ISODateWithMs).toLatin1()});
    }

    QByteArray text() const {
        QByteArray out;
        // Reserves 840,000 bytes up front, so the appends below do not keep regrowing the buffer.
        // It is only a capacity: a longer text still fits.
        out.reserve(kConnections * 420);
        out += "{\"uploadTotal\":" + QByteArray::number(_upTotal) +
               ",\"downloadTotal\":" + QByteArray::number(_downTotal) + ",\"connections\":[";
        for (size_t i = 0; i < _live.size(); ++i) {
            const Live& c = _live[i];
            const QByteArray n = QByteArray::number(c.serial);
            if (i > 0) {
                out += ',';
            }
            // The id and host are unique to a connection, while the remainders keep the other
            // texts to a few repeating values: 40 nodes, 9 rule payloads, 5 processes. Serial 2199
            // gets node 39, payload example3.com, process app4 and source port 22199.
            out += "{\"id\":\"7d1c6f2e-0000-4000-8000-" + n.rightJustified(12, '0') +
                   "\",\"upload\":" + QByteArray::number(c.upload) +
                   ",\"download\":" + QByteArray::number(c.download) + ",\"start\":\"" + c.start +
                   "\",\"chains\":[\"香港 " + QByteArray::number(c.serial % 40) +
                   "\",\"节点选择\"],\"rule\":\"DomainSuffix\",\"rulePayload\":\"example" +
                   QByteArray::number(c.serial % 9) +
                   ".com\",\"metadata\":{\"network\":\"tcp\",\"type\":\"HTTP\",\"host\":\"host" +
                   n + ".example" + QByteArray::number(c.serial % 9) +
                   ".com\",\"processPath\":\"/usr/bin/app" + QByteArray::number(c.serial % 5) +
                   "\",\"sourceIP\":\"127.0.0.1\",\"sourcePort\":\"" +
                   QByteArray::number(20000 + c.serial % 40000) +
                   "\",\"destinationIP\":\"93.184.216." + QByteArray::number(c.serial % 250) +
                   "\",\"destinationPort\":\"443\",\"dnsMode\":\"normal\",\"specialProxy\":\"\"}}";
        }
        out += "]}";
        return out;
    }

    std::vector<Live> _live;
    qint64 _nextSerial = 0;
    qint64 _upTotal = 0;
    qint64 _downTotal = 0;
    int _second = 0;
};

// --- the feed process ---

int runFeed(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QWebSocketServer server(QStringLiteral("feed"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, so no fixed number can collide with another
    // program.
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 1;
    }
    std::printf("%u\n", server.serverPort());
    // Standard output is a pipe here and therefore block buffered; without the flush the port
    // would stay in the buffer and the client would give up after its 10 s wait.
    std::fflush(stdout);
    SnapshotSource source;
    QList<QWebSocket*> clients;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // The source advances on each tick even when nobody is connected, so a client joins the
        // sequence wherever it stands. The text is built once and shared by all clients.
        const QString text = QString::fromUtf8(source.next());
        for (QWebSocket* client : clients) {
            client->sendTextMessage(text);
        }
    });
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // returns null. The sockets are children of the server, which keeps the pointers in
        // `clients` valid for as long as it lives.
        while (QWebSocket* client = server.nextPendingConnection()) {
            clients.append(client);
        }
    });
    tick.start(1000);
    // Bounded: the feed ends by itself after the run.
    QTimer::singleShot(std::chrono::seconds(runMinutes(app.arguments()) * 60 + kWarmUpSeconds + 30),
                       &app, &QCoreApplication::quit);
    return app.exec();
}

// --- measurements ---

struct Usage {
    // User plus system time since the process started; only the difference between two readings
    // says anything about a period.
    double cpuSeconds;
    double rssMiB;
};

// Reads the calling process's own totals from /proc, so it works on Linux only. Missing fields
// count as 0, because value() returns an empty text for an index out of range.
Usage usage() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile statm(QStringLiteral("/proc/self/statm"));
    stat.open(QIODevice::ReadOnly);
    statm.open(QIODevice::ReadOnly);
    const QByteArray statText = stat.readAll();
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpu = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    // The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes make
    // 100 MiB.
    const double pages = statm.readAll().split(' ').value(1).toDouble();
    return {cpu, pages * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0)};
}

// CPU time of the calling thread: the figure does not depend on what else the machine runs.
qint64 threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CPU seconds of each kind of thread of this process (the GUI thread, Qt Quick's render thread,
// Mesa's rasteriser threads ...), by thread name.
QMap<QString, double> cpuByThread() {
    // Holds only threads alive at the time of the call. The time of a thread that has ended leaves
    // this map, though the process total in usage() still includes it.
    QMap<QString, double> seconds;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid :
         tasks.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        // A thread can end between the directory listing and this open; it is then left out.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        // A thread name may itself contain spaces or parentheses, so it is taken from the first
        // '(' to the last ')', and the numeric fields are split only after that.
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        QString name = QString::fromLatin1(text.mid(open + 1, close - open - 1));
        // Dropping the trailing digits adds numbered threads of one pool together: worker-3 and
        // worker-12 both count under "worker-".
        name.remove(QRegularExpression(QStringLiteral("[0-9]+$")));
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        seconds[name] += (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    }
    return seconds;
}

// Takes its own copy because it sorts, leaving the caller's order intact. `values` must hold at
// least one entry. With the 59 values of a default run, p = 0.95 gives index 56, the 57th
// smallest; the min() keeps p = 1 inside the range.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[at];
}

// Decoding and the table update of every snapshot of a run, without a view.
void measureUpdates(int snapshots) {
    SnapshotSource source;
    ConnectionsTable table;
    JsonMapping::TextPool texts;  // as the stream keeps one
    std::vector<double> decodeMs;
    std::vector<double> updateMs;
    for (int second = 0; second < snapshots; ++second) {
        // A text message as the WebSocket delivers it: decoding starts with its UTF-8 bytes.
        const QString message = QString::fromUtf8(source.next());
        // Building the snapshot and its QString lies outside the timed part; the conversion back
        // to UTF-8 is inside it and counts as decoding.
        const qint64 begin = threadCpuNanos();
        const QByteArray text = message.toUtf8();
        // The view points into `text` without copying, so `text` has to stay alive and unchanged
        // until decode() returns. The one pool serves all snapshots of the loop.
        std::optional<Snapshot> snapshot = JsonMapping::decode<Snapshot>(
            std::string_view(text.constData(), static_cast<size_t>(text.size())), texts);
        const qint64 decoded = threadCpuNanos();
        table.update(std::move(snapshot));
        const qint64 updated = threadCpuNanos();
        if (second > 0) {  // the first one fills an empty table
            decodeMs.push_back(static_cast<double>(decoded - begin) / 1e6);
            updateMs.push_back(static_cast<double>(updated - decoded) / 1e6);
        }
    }
    // Adds the two times of the same snapshot before taking percentiles; the p95 of the sums is in
    // general not the sum of the two p95 figures.
    std::vector<double> total(decodeMs.size());
    std::transform(decodeMs.begin(), decodeMs.end(), updateMs.begin(), total.begin(),
                   std::plus<>());
    const auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    std::printf("CPU time of the measuring thread per snapshot:\n");
    // The size comes from one further snapshot, generated after the timed ones, so it does not
    // disturb the figures.
    std::printf("snapshot of %d connections, %d KB of JSON\n", kConnections,
                static_cast<int>(source.next().size() / 1024));
    std::printf("decode:            p50 %.2f ms, mean %.2f ms, p95 %.2f ms\n",
                percentile(decodeMs, 0.5), mean(decodeMs), percentile(decodeMs, 0.95));
    std::printf("model update:      p50 %.2f ms, mean %.2f ms, p95 %.2f ms\n",
                percentile(updateMs, 0.5), mean(updateMs), percentile(updateMs, 0.95));
    std::printf(
        "decode + update:   p50 %.2f ms, mean %.2f ms, p95 %.2f ms, max %.2f ms (target < 5 ms)\n",
        percentile(total, 0.5), mean(total), percentile(total, 0.95),
        *std::max_element(total.begin(), total.end()));
}

std::shared_ptr<const ModuleDef> benchModule(const QString& controller) {
    // The lambda copies `controller`, since the container may call it after this function has
    // returned.
    return std::make_shared<ModuleDef>(ModuleDef{
        QStringLiteral("AppModule"),
        {singletonBind<Request>([controller](ModuleContainer&) {
             return new Request(controller, QUrl(QStringLiteral("http://127.0.0.1:9/")));
         }),
         singletonBind<WindowManager>([](ModuleContainer&) { return new WindowManager(nullptr); }),
         singletonBind<OverlayService>(
             [](ModuleContainer&) { return new OverlayService(nullptr); }),
         routerBind()},
        {}});
}

const char* const kWindow = R"(
import QtQuick
import QtQuick.Controls
import Orvane

ApplicationWindow {
    width: 1280
    height: 800
    visible: true
    Loader {
        anchors.fill: parent
        source: "qrc:/Orvane/app/pages/connections/ConnectionsPage.qml"
    }
    OverlayHost {}
}
)";

// Measures decoding without a window first, then starts the feed, shows the page and lets timers
// drive the run. The lambdas below capture this function's locals by reference, which works
// because app.exec() does not return before the run is over.
int runClient(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                    std::make_shared<ClashCustomMessages>());
    // --updates-only [count]: only the decode and update figures, over `count` snapshots (for
    // a profiler, which runs far slower).
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype only = arguments.indexOf(QStringLiteral("--updates-only"));
    measureUpdates(only > 0 && arguments.size() > only + 1 ? arguments[only + 1].toInt()
                                                           : kRunSeconds);
    if (only > 0) {
        return 0;
    }

    const int minutes = runMinutes(arguments);
    QProcess feed;
    // "--feed" must come first, since main() looks for it in argv[1] only. The feed gets the same
    // number of minutes so that it outlasts the run: for one minute it stops after 60 + 5 + 30 =
    // 95 s.
    feed.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--feed"), QStringLiteral("--minutes"), QString::number(minutes)});
    if (!feed.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the feed did not start\n");
        return 1;
    }
    const QString controller =
        QStringLiteral("127.0.0.1:") + QString::fromLatin1(feed.readLine().trimmed());

    // Declared before the engine and therefore destroyed after it, so the QML objects never
    // outlive the container they were attached to.
    ModuleContainer container(benchModule(controller));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    container.attachTo(engine);
    engine.loadData(kWindow);
    // loadData() returns nothing, so an empty list of roots is how a QML error shows. On this
    // early return the QProcess destructor kills the feed.
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    QObject* root = engine.rootObjects().constFirst();
    // Frames drawn during the run (counted on the render thread).
    std::atomic<int> frames{0};
    // The direct connection runs the lambda on the thread that emits the signal, hence the atomic
    // counter. A queued one would post an event to the GUI thread for each frame and add to the
    // load being measured.
    if (auto* window = qobject_cast<QQuickWindow*>(root)) {
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; },
            Qt::DirectConnection);
    }

    // What the run and each of its minutes measure.
    struct Mark {
        // The values are running totals, so a period is always the difference of two marks.
        Usage usage;
        QMap<QString, double> threads;
        int frames = 0;
        int snapshots = 0;
        qint64 ms = 0;
    };
    int snapshots = 0;
    // Stays true once set, so the warm-up timer starts only once although later snapshots also
    // hold 2,000 connections.
    bool warmingUp = false;
    bool measuring = false;
    Mark start;
    Mark minuteStart;
    double peakMiB = 0;
    std::vector<double> rssAtMinute;  // at the end of each minute
    QElapsedTimer wall;
    // `wall` has to be running before the first call, as the elapsed time of a timer that was not
    // started is undefined.
    const auto mark = [&] {
        return Mark{usage(), cpuByThread(), frames.load(), snapshots, wall.elapsed()};
    };
    // CPU shares between two marks, in % of one core: the whole client, and by thread kind.
    const auto printShares = [](const Mark& from, const Mark& to, const char* indent) {
        // 3 s of CPU time over a 60 s period print as 5 %. A client busy on several cores can
        // exceed 100 %.
        const double seconds = static_cast<double>(to.ms - from.ms) / 1000.0;
        std::printf("%sclient CPU %.2f %% of one core", indent,
                    100.0 * (to.usage.cpuSeconds - from.usage.cpuSeconds) / seconds);
        for (auto it = to.threads.begin(); it != to.threads.end(); ++it) {
            // A thread kind missing from the earlier mark counts from 0. If threads of a kind have
            // ended, the difference can be negative; the limit below drops that along with shares
            // too small to matter.
            const double used = it.value() - from.threads.value(it.key());
            if (used >= 0.01) {
                std::printf(", %s %.2f %%", qPrintable(it.key()), 100.0 * used / seconds);
            }
        }
        std::printf("\n");
    };
    QTimer waitForState;
    // The page state may not exist yet when the window has loaded, so it is looked up every 50 ms
    // until found.
    waitForState.start(50);
    QObject::connect(&waitForState, &QTimer::timeout, [&] {
        auto* state = root->findChild<ConnectionsPageState*>();
        if (state == nullptr) {
            return;
        }
        waitForState.stop();
        // `state` is captured by value because it is a local of the enclosing lambda and gone by
        // the time the signal fires. Each title change during the measurement counts as one
        // snapshot shown.
        QObject::connect(state, &ConnectionsPageState::titleChanged, [&, state] {
            if (state->connectionCount() == kConnections && !warmingUp) {
                warmingUp = true;
                std::printf("first snapshot shown, warming up for %d s\n", kWarmUpSeconds);
                // The delay keeps the cost of filling the table and of the first frames out of the
                // figures.
                QTimer::singleShot(std::chrono::seconds(kWarmUpSeconds), [&] {
                    measuring = true;
                    wall.start();
                    start = mark();
                    minuteStart = start;
                    peakMiB = start.usage.rssMiB;
                    std::printf("measuring for %d min; resident memory %.1f MiB\n", minutes,
                                start.usage.rssMiB);
                });
            }
            if (measuring) {
                ++snapshots;
            }
        });
    });
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (!measuring) {
            return;
        }
        const Usage now = usage();
        peakMiB = std::max(peakMiB, now.rssMiB);
        // Minute ends are counted from the start of the run, so a late tick does not shift later
        // ones: the second minute ends at the first tick at or after 120,000 ms.
        if (wall.elapsed() < (static_cast<qint64>(rssAtMinute.size()) + 1) * 60000) {
            return;
        }
        // A minute is over.
        const Mark end = mark();
        rssAtMinute.push_back(end.usage.rssMiB);
        const int shown = end.snapshots - minuteStart.snapshots;
        const int drawn = end.frames - minuteStart.frames;
        std::printf("minute %d: resident %.1f MiB, %d snapshots, %d frames (%.2f per snapshot)\n",
                    static_cast<int>(rssAtMinute.size()), end.usage.rssMiB, shown, drawn,
                    shown > 0 ? static_cast<double>(drawn) / shown : 0.0);
        printShares(minuteStart, end, "  ");
        std::fflush(stdout);
        // The next minute begins with the very mark that ended this one, so no frame or CPU time
        // falls between two minutes.
        minuteStart = end;
        if (static_cast<int>(rssAtMinute.size()) < minutes) {
            return;
        }
        const double seconds = static_cast<double>(end.ms) / 1000.0;
        const int allSnapshots = end.snapshots - start.snapshots;
        const int allFrames = end.frames - start.frames;
        std::printf(
            "\nrun: %.0f s, %d snapshots shown, %d frames drawn (%.2f per snapshot, "
            "target <= 1.5), %d rows\n",
            seconds, allSnapshots, allFrames,
            allSnapshots > 0 ? static_cast<double>(allFrames) / allSnapshots : 0.0,
            root->findChild<ConnectionsPageState*>()->model()->count());
        printShares(start, end, "");
        std::printf(
            "client memory: %.1f MiB at the start, %.1f MiB after the first minute, "
            "%.1f MiB at the end, peak %.1f MiB (growth %+.1f MiB; after the first "
            "minute %+.1f MiB)\n",
            start.usage.rssMiB, rssAtMinute.front(), end.usage.rssMiB, peakMiB,
            end.usage.rssMiB - start.usage.rssMiB, end.usage.rssMiB - rssAtMinute.front());
        QCoreApplication::quit();
    });
    sample.start(1000);
    // Bounded however the feed behaves.
    QTimer::singleShot(std::chrono::seconds(minutes * 60 + kWarmUpSeconds + 40), &app, [] {
        std::fprintf(stderr, "the run did not complete\n");
        // Makes app.exec() return 1, so a stalled run still reaches the clean-up of the feed
        // below.
        QCoreApplication::exit(1);
    });
    const int code = app.exec();
    // The feed would otherwise go on until its own time limit. The wait lets the process end
    // before its QProcess is destroyed.
    feed.kill();
    feed.waitForFinished(3000);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Decided before any application object exists, because the feed needs no display and creates
    // a QCoreApplication where the client creates a QGuiApplication.
    if (argc > 1 && qstrcmp(argv[1], "--feed") == 0) {
        return runFeed(argc, argv);
    }
    return runClient(argc, argv);
}
