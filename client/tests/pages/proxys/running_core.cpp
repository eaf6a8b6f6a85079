/*
 * Brings up one core per process in a temporary home directory and feeds it profiles. The home
 * directory is set first, then a default configuration is written there if none exists and its
 * mixed port changed, and only then are the controller and the service started. Profiles are
 * written into the same directory and loaded through a Request, so startCore has to come before
 * loadProfile.
 */
#include "running_core.h"

#include "app/bean/config_bean.h"
#include "app/source/request.h"
#include "app/utils/constants.h"
#include "core_control.h"
#include "run_task.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as a failure too, so the core is not handed half a file.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace

const RunningCoreInfo& startCore(const QString& libraryPath) {
    static std::unique_ptr<QTemporaryDir> home;
    static RunningCoreInfo info;
    if (home) {
        return info;
    }
    home = std::make_unique<QTemporaryDir>();
    if (!home->isValid()) {
        throw std::runtime_error("no temporary home directory");
    }
    Constants::setHomeDir(home->path());
    CoreControl::init(libraryPath);
    if (!runTask(CoreControl::setHomeDir(home->path()))) {
        throw std::runtime_error("the core refused its home directory");
    }
    if (!Config::fileExist()) {
        Config::defaultConfig().saveFile();
    }
    // The mixed port must not collide with anything on the machine.
    QByteArray yaml = readAll(Config::filePath());
    yaml.replace("mixed-port: 7890", "mixed-port: 0");
    writeAll(Config::filePath(), yaml);
    // The controller's port is drawn as start-up draws it; a taken one is drawn again.
    for (int attempt = 0; attempt < 5 && info.controllerAddress.isEmpty(); ++attempt) {
        // bounded(9999) gives 0 to 9998, so the port lies between 10000 and 19998.
        const int port = 10000 + static_cast<int>(QRandomGenerator::global()->bounded(9999));
        try {
            info.controllerAddress =
                runTask(CoreControl::startRust(QStringLiteral("127.0.0.1:%1").arg(port)));
        } catch (const std::exception&) {
        }
    }
    if (info.controllerAddress.isEmpty()) {
        throw std::runtime_error("the core's controller did not start");
    }
    Constants::setRustAddr(info.controllerAddress);
    runTask(CoreControl::startService());
    info.homeDir = home->path();
    return info;
}

void loadProfile(Request& request, const QString& fileName, const QByteArray& yaml) {
    // The empty path is harmless only because a started core ignores the argument. The first call
    // must pass the real library.
    const QString path = QDir(startCore({}).homeDir).filePath(fileName);
    writeAll(path, yaml);
    runTask(request.changeConfig(path));
}

QByteArray httpProxy(const QString& name, quint16 port) {
    // The name goes between double quotes unescaped, so it must not contain a quote or a
    // backslash.
    return "  - {name: \"" + name.toUtf8() +
           "\", type: http, server: 127.0.0.1, port: " + QByteArray::number(port) + "}\n";
}

}  // namespace testsupport
