// Start-up time: process start to the first frame of the sign-in screen, warm (the GeoIP file,
// config.yaml and the cloud configuration cache from an earlier start), with the local service.
// The driver runs the program's own start-up and screens; the time is taken from outside, from
// just before the process is spawned to the driver's line that the frame was shown.
#include "dev_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRuns = 7;
constexpr double kTargetMs = 1500;

// Milliseconds until the sign-in screen showed, or a negative number when it never did.
double oneStart(double& insideMs) {
    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    driver.start(QStringLiteral(ORVANE_E2E_DRIVER), {QStringLiteral("startup")});
    QByteArray output;
    double shownMs = -1;
    while (driver.waitForReadyRead(30000) || driver.state() == QProcess::Running) {
        output += driver.readAll();
        const qsizetype at = output.indexOf("e2e: shown ");
        if (at >= 0 && output.indexOf('\n', at) > at) {
            shownMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            insideMs = output.mid(at + 11, output.indexOf('\n', at) - at - 11).toDouble();
            break;
        }
        if (timer.elapsed() > 60000) {
            break;
        }
    }
    driver.waitForFinished(30000);
    output += driver.readAll();
    if (shownMs < 0) {
        std::fprintf(stderr, "start-up failed:\n%s\n", output.constData());
    }
    return shownMs;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run (see bench/client_startup)\n");
        return 2;
    }
    testsupport::DevService service(QStringLiteral(ORVANE_DEVSERVICE),
                                    QStringLiteral(ORVANE_SOURCE_DIR));
    const QString error = service.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    double inside = 0;
    const double cold = oneStart(inside);  // downloads the GeoIP file and caches the cloud config
    if (cold < 0) {
        return 1;
    }
    std::vector<double> outside;
    std::vector<double> measuredInside;
    for (int i = 0; i < kRuns; ++i) {
        const double ms = oneStart(inside);
        if (ms < 0) {
            return 1;
        }
        outside.push_back(ms);
        measuredInside.push_back(inside);
    }
    std::printf("client start-up to the sign-in screen (%d warm runs, local service)\n", kRuns);
    std::printf("  %-44s %10.1f ms\n", "first start (GeoIP download, no caches)", cold);
    std::printf("  %-44s %10.1f ms\n", "warm, process spawn to first frame, median",
                median(outside));
    std::printf("  %-44s %10.1f ms\n", "warm, min",
                *std::min_element(outside.begin(), outside.end()));
    std::printf("  %-44s %10.1f ms\n", "warm, max",
                *std::max_element(outside.begin(), outside.end()));
    std::printf("  %-44s %10.1f ms\n", "warm, inside the process (main to frame)",
                median(measuredInside));
    std::printf("  %-44s %10.1f ms  %s\n", "target", kTargetMs,
                median(outside) < kTargetMs ? "met" : "MISSED");
    return 0;
}
