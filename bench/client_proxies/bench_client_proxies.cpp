// The proxies screen at scale: a real core with 2,000 proxies in 50 selector groups (40 members
// each, all on a loopback node), the real screen in a window. Measures, over several runs:
//   open   - from navigating to the screen to the first frame that shows rows;
//   result - from the node's last answer of a group test to the first frame with that result;
//   reload - from the same answer to the first frame after the group test's reload;
// the process's resident memory with the screen open, in all and per 1,000 proxies; and one
// "测延迟" of a group of 500 members of which 100 never answer, from the press to the end of
// the test. Figures are printed, not asserted. `--proxies N` lists N proxies instead of 2,000
// (in groups of 40). Needs a display:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/<preset>/bench/client_proxies/bench_client_proxies
#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/request.h"
#include "proxy_peer.h"
#include "run_task.h"
#include "running_core.h"
#include "test_container.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kPerGroup = 40;
constexpr int kRuns = 9;
constexpr double kTargetMs = 100;
// The group test: members in all, and how many of them sit on a node that never answers.
constexpr int kGroupTestMembers = 500;
constexpr int kSilentMembers = 100;

QByteArray largeProfile(quint16 port, int groupCount) {
    QByteArray yaml = "proxies:\n";
    QByteArray groups = "proxy-groups:\n";
    for (int g = 0; g < groupCount; ++g) {
        QByteArray members;
        for (int m = 0; m < kPerGroup; ++m) {
            const QString name = QStringLiteral("节点 %1-%2")
                                     .arg(g, 3, 10, QLatin1Char('0'))
                                     .arg(m, 2, 10, QLatin1Char('0'));
            yaml += testsupport::httpProxy(name, port);
            members += (m ? ", \"" : "\"") + name.toUtf8() + "\"";
        }
        groups += "  - {name: \"分组 " + QByteArray::number(g) + "\", type: select, proxies: [" +
                  members + "]}\n";
    }
    return yaml + groups + "rules:\n  - MATCH,DIRECT\n";
}

// One group of kGroupTestMembers: every fifth member on the silent node, the others on `quick`.
QByteArray groupTestProfile(quint16 quick, quint16 silent) {
    QByteArray yaml = "proxies:\n";
    QByteArray members;
    for (int m = 0; m < kGroupTestMembers; ++m) {
        const bool mute = m % (kGroupTestMembers / kSilentMembers) == 0;
        const QString name = QStringLiteral("%1 %2")
                                 .arg(mute ? QStringLiteral("无响应") : QStringLiteral("节点"))
                                 .arg(m, 3, 10, QLatin1Char('0'));
        yaml += testsupport::httpProxy(name, mute ? silent : quick);
        members += (m ? ", \"" : "\"") + name.toUtf8() + "\"";
    }
    return yaml + "proxy-groups:\n  - {name: \"测速\", type: select, proxies: [" + members +
           "]}\nrules:\n  - MATCH,DIRECT\n";
}

// The field must include its colon. From "VmRSS:   123456 kB" the name is cut off, the rest
// trimmed and its first word, 123456, returned. The result is -1 if the file cannot be read or has
// no such line.
long residentKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(static_cast<qsizetype>(qstrlen(field)))
                .trimmed()
                .split(' ')[0]
                .toLong();
        }
    }
    return -1;
}

// For an even count this is the upper of the two middle values; an empty list gives -1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Runs the event loop until a swapped frame satisfies `shown`; the time of that frame in ns.
qint64 frameWhen(QQuickView& view, const QElapsedTimer& clock, const std::function<bool()>& shown,
                 std::chrono::milliseconds limit = 30s) {
    // Stays negative if no matching frame comes within the limit, and callers can test for that.
    qint64 at = -1;
    // With the view as context the handler runs on the view's thread, so the condition may look at
    // items and models. It is evaluated only when a frame is swapped: a change with no frame after
    // it goes unnoticed. The first match is kept.
    const QMetaObject::Connection c =
        QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
            if (at < 0 && shown()) {
                at = clock.nsecsElapsed();
            }
        });
    testsupport::spinUntil([&] { return at >= 0; }, limit);
    // The handler refers to locals of this call, so it must be gone before returning.
    QObject::disconnect(c);
    return at;
}

// Accepts a null root, so lookups can be chained while the page is still being created.
QObject* findNamed(QObject* root, const char* name) {
    return root ? root->findChild<QObject*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run (see bench/client_proxies)\n");
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype proxiesAt = arguments.indexOf(QStringLiteral("--proxies"));
    const int kGroups = std::max(
        1, (proxiesAt > 0 && arguments.size() > proxiesAt + 1 ? arguments[proxiesAt + 1].toInt()
                                                              : 2000) /
               kPerGroup);
    const auto& core = testsupport::startCore(QStringLiteral(CLASH_LIBRARY_PATH));

    // The node answers from its own thread, so its clock is not held up by the screen's work.
    QThread nodeThread;
    QObject inNodeThread;
    inNodeThread.moveToThread(&nodeThread);
    nodeThread.start();
    testsupport::ProxyPeer* node = nullptr;
    // The group test's members that never answer: their node holds every answer far beyond the
    // tests' time-out.
    testsupport::ProxyPeer* silent = nullptr;
    QMetaObject::invokeMethod(
        &inNodeThread,
        [&] {
            node = new testsupport::ProxyPeer;
            silent = new testsupport::ProxyPeer;
            silent->setHold(60s);
        },
        Qt::BlockingQueuedConnection);
    QElapsedTimer clock;
    clock.start();
    std::atomic<int> answered{0};
    std::atomic<qint64> lastAnswerNs{-1};
    node->setOnAnswer([&](int count) {
        lastAnswerNs = clock.nsecsElapsed();
        answered = count;
    });

    testsupport::TestContainer::Options options;
    options.controllerAddress = core.controllerAddress;
    testsupport::TestContainer program(std::move(options));
    LumoraConfigChanges url;
    url.delayTestUrl = node->testUrl();
    program.get<AppConfig>()->setState(url);
    testsupport::loadProfile(*program.get<Request>(), QStringLiteral("large.yaml"),
                             largeProfile(node->port(), kGroups));

    Router* router = program.get<Router>();
    const QUrl stub(QStringLiteral("qrc:/proxysbench/StubPage.qml"));
    router->setPageSources({
        {QStringLiteral("InitPage"), stub},
        {QStringLiteral("IndexDesktopPage"),
         QUrl(QStringLiteral("qrc:/proxysbench/ShellStub.qml"))},
        {QStringLiteral("HomePage"), stub},
        {QStringLiteral("ProxysPage"),
         QUrl(QStringLiteral("qrc:/Orvane/app/pages/proxys/ProxysPage.qml"))},
    });
    router->start(QStringLiteral("/tab/home/"));

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    program.container().attachTo(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/proxysbench/BenchWindow.qml")));
    view.resize(1000, 700);
    view.show();
    testsupport::spin(500ms);
    const long baseKb = residentKb("VmRSS:");
    // Anonymous memory alone: resident memory also counts the pages of font files the screen's
    // text maps (a CJK face is tens of megabytes), which are shared and given back at will.
    const long baseAnonKb = residentKb("RssAnon:");
    long openAnonKb = -1;

    // One part of opening on its own: the listing fetched and decoded.
    std::vector<double> listingMs;
    for (int run = 0; run < kRuns; ++run) {
        const qint64 start = clock.nsecsElapsed();
        const Proxies listing = testsupport::runTask(program.get<Request>()->getProxies());
        listingMs.push_back(static_cast<double>(clock.nsecsElapsed() - start) / 1e6);
        if (listing.proxies.size() < kGroups * kPerGroup) {
            std::fprintf(stderr, "the core lists %lld entries\n",
                         static_cast<long long>(listing.proxies.size()));
            return 1;
        }
    }

    std::vector<double> openMs;
    std::vector<double> resultMs;
    std::vector<double> reloadMs;
    long openKb = -1;
    for (int run = 0; run < kRuns; ++run) {
        router->navigate(QStringLiteral("/tab/home/"));
        testsupport::spin(300ms);
        const qint64 start = clock.nsecsElapsed();
        router->navigate(QStringLiteral("/tab/proxys/"));
        QObject* page = nullptr;
        auto firstRow = [&]() -> QQuickItem* {
            page = findNamed(view.rootObject(), "proxysPage");
            auto* pages = qobject_cast<QQuickItem*>(findNamed(page, "groupPages"));
            if (!pages) {
                return nullptr;
            }
            auto* list = pages->property("currentItem").value<QQuickItem*>();
            QQuickItem* row = nullptr;
            if (list && list->property("count").toInt() > 0) {
                QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                          Q_ARG(int, 0));
            }
            return row;
        };
        const qint64 shown = frameWhen(view, clock, [&] { return firstRow() != nullptr; });
        if (shown < 0) {
            std::fprintf(stderr, "the screen never showed rows\n");
            return 1;
        }
        openMs.push_back(static_cast<double>(shown - start) / 1e6);
        openKb = std::max(openKb, residentKb("VmRSS:"));
        openAnonKb = std::max(openAnonKb, residentKb("RssAnon:"));

        // A group test of the first tab: 40 members on the node.
        QObject* state = findNamed(page, "pageState");
        OverlayService* overlay = program.get<OverlayService>();
        const int target = answered + kPerGroup;
        QMetaObject::invokeMethod(state, "testDelay", Q_ARG(int, 0));
        testsupport::spinUntil([&] { return answered >= target; }, 30s);
        const qint64 last = lastAnswerNs;
        // The last answer's row may be any of the 40: the frame where none is under test.
        const qint64 result = frameWhen(view, clock, [&] {
            auto* pages = qobject_cast<QQuickItem*>(findNamed(page, "groupPages"));
            auto* list = pages ? pages->property("currentItem").value<QQuickItem*>() : nullptr;
            auto* rows = list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
            if (!rows) {
                return false;
            }
            const QHash<int, QByteArray> roles = rows->roleNames();
            const int testing = roles.key("testing");
            for (int i = 0; i < rows->rowCount(); ++i) {
                if (rows->data(rows->index(i, 0), testing).toBool()) {
                    return false;
                }
            }
            return true;
        });
        const qint64 reload = frameWhen(view, clock, [&] { return !overlay->busy(); });
        resultMs.push_back(static_cast<double>(result - last) / 1e6);
        reloadMs.push_back(static_cast<double>(reload - last) / 1e6);
        std::printf("run %d: open %.1f ms, result %.1f ms, reload %.1f ms\n", run + 1,
                    openMs.back(), resultMs.back(), reloadMs.back());
    }

    const auto verdict = [](double ms) { return ms < kTargetMs ? "met" : "missed"; };
    std::printf("\n%d proxies in %d groups, %d runs (medians)\n", kGroups * kPerGroup, kGroups,
                kRuns);
    std::printf("open to first frame with rows:       %7.1f ms  (target < %.0f ms: %s)\n",
                median(openMs), kTargetMs, verdict(median(openMs)));
    std::printf("  of which GET /proxies and decoding: %7.1f ms\n", median(listingMs));
    std::printf("last answer to frame with result:    %7.1f ms  (target < %.0f ms: %s)\n",
                median(resultMs), kTargetMs, verdict(median(resultMs)));
    std::printf("last answer to frame after reload:   %7.1f ms\n", median(reloadMs));
    std::printf("resident memory: %ld KB before the screen, %ld KB with it open, peak %ld KB\n",
                baseKb, openKb, residentKb("VmHWM:"));
    const auto perThousand = [&](long kb) {
        return static_cast<double>(kb) / 1024.0 * 1000.0 / (kGroups * kPerGroup);
    };
    std::printf(
        "  the screen with %d proxies: %.1f MiB resident, %.1f MiB per 1,000 proxies; "
        "anonymous %.1f MiB, %.1f MiB per 1,000 proxies\n",
        kGroups * kPerGroup, static_cast<double>(openKb - baseKb) / 1024.0,
        perThousand(openKb - baseKb), static_cast<double>(openAnonKb - baseAnonKb) / 1024.0,
        perThousand(openAnonKb - baseAnonKb));

    // "测延迟" of one large group, from the press to the end of the test (overlay gone).
    router->navigate(QStringLiteral("/tab/home/"));
    testsupport::spin(300ms);
    testsupport::loadProfile(*program.get<Request>(), QStringLiteral("group.yaml"),
                             groupTestProfile(node->port(), silent->port()));
    router->navigate(QStringLiteral("/tab/proxys/"));
    QObject* state = nullptr;
    testsupport::spinUntil(
        [&] {
            QObject* page = findNamed(view.rootObject(), "proxysPage");
            state = findNamed(page, "pageState");
            auto* tabs = state ? state->property("tabs").value<QAbstractItemModel*>() : nullptr;
            return tabs && tabs->rowCount() == 1;
        },
        30s);
    OverlayService* overlay = program.get<OverlayService>();
    const int answeredBefore = answered;
    const qint64 pressed = clock.nsecsElapsed();
    QMetaObject::invokeMethod(state, "testDelay", Q_ARG(int, 0));
    testsupport::spinUntil([&] { return overlay->busy(); }, 5s);
    const bool finished = testsupport::spinUntil([&] { return !overlay->busy(); }, 120s);
    const double groupSeconds = static_cast<double>(clock.nsecsElapsed() - pressed) / 1e9;
    std::printf(
        "\ngroup test of %d members, %d of them never answering (2.9 s time-out): %s in "
        "%.2f s (target < 5 s), %d answers from the others\n",
        kGroupTestMembers, kSilentMembers, finished ? "finished" : "NOT finished", groupSeconds,
        answered - answeredBefore);

    router->navigate(QStringLiteral("/tab/home/"));
    testsupport::spin(200ms);
    QMetaObject::invokeMethod(
        &inNodeThread,
        [&] {
            delete node;
            delete silent;
        },
        Qt::BlockingQueuedConnection);
    nodeThread.quit();
    nodeThread.wait();
    return 0;
}
