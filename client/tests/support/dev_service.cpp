#include "dev_service.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>

namespace testsupport {

DevService::DevService(QString program, QString sourceDir)
    : _program(std::move(program)), _sourceDir(std::move(sourceDir)) {}

DevService::~DevService() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
}

bool DevService::portAnswers() {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), kPort);
    return socket.waitForConnected(300);
}

QString DevService::start() {
    if (portAnswers()) {
        return QStringLiteral(
                   "port %1 is taken: stop the running development service (scripts/run) "
                   "first")
            .arg(kPort);
    }
    if (!_dataDir.isValid()) {
        return QStringLiteral("no temporary folder");
    }
    QFile settings(_sourceDir + QStringLiteral("/tools/devservice/devservice.json"));
    if (!settings.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read ") + settings.fileName();
    }
    QJsonObject config = QJsonDocument::fromJson(settings.readAll()).object();
    config[QStringLiteral("data_dir")] = _dataDir.filePath(QStringLiteral("service"));
    config[QStringLiteral("mmdb_file")] =
        _sourceDir + QStringLiteral(
                         "/.cache/npm/node_modules/@ip-location-db/"
                         "geolite2-country-mmdb/geolite2-country.mmdb");
    QJsonObject cloud = config[QStringLiteral("cloud")].toObject();
    cloud[QStringLiteral("updateVersion")] = QStringLiteral("XX");  // no update offer
    config[QStringLiteral("cloud")] = cloud;
    config[QStringLiteral("port")] = kPort;
    const QString configFile = _dataDir.filePath(QStringLiteral("devservice.json"));
    QFile out(configFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(config).toJson()) < 0) {
        return QStringLiteral("cannot write ") + configFile;
    }
    out.close();

    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.start(_program, {QStringLiteral("--config"), configFile, QStringLiteral("--quiet")});
    if (!_process.waitForStarted(10000)) {
        return QStringLiteral("the development service did not start: ") + _process.errorString();
    }
    for (int i = 0; i < 100; ++i) {
        if (portAnswers()) {
            return {};
        }
        if (_process.state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(100);
    }
    return QStringLiteral("the development service did not come up");
}

}  // namespace testsupport
