#include "dev_service.h"

#include "app/bean/json_mapping.h"

#include <QFile>
#include <QTcpSocket>
#include <QThread>

namespace testsupport {

DevService::DevService(QString program, QString sourceDir)
    : DevService(std::move(program), std::move(sourceDir), Options{}) {}

DevService::DevService(QString program, QString sourceDir, Options options)
    : _program(std::move(program)),
      _sourceDir(std::move(sourceDir)),
      _options(std::move(options)) {}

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
    Json document;
    try {
        document = JsonMapping::parse(settings.readAll());
    } catch (const JsonMappingError& e) {
        return settings.fileName() + QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
    if (!document.is_object())
        return settings.fileName() + QStringLiteral(" does not hold a JSON object");
    JsonObject& config = document.get_object();
    config["data_dir"] = JsonMapping::writeText(_dataDir.filePath(QStringLiteral("service")));
    config["mmdb_file"] = JsonMapping::writeText(
        _sourceDir + QStringLiteral("/.cache/npm/node_modules/@ip-location-db/"
                                    "geolite2-country-mmdb/geolite2-country.mmdb"));
    Json& cloud = config["cloud"];
    if (!cloud.is_object())
        cloud.emplace_object();
    cloud.get_object()["updateVersion"] = JsonMapping::writeText(_options.updateVersion);
    if (!_options.nodes.isEmpty()) {
        Json& subscription = config["subscription"];
        if (!subscription.is_object())
            subscription.emplace_object();
        try {
            subscription.get_object()["nodes"] = JsonMapping::parse(_options.nodes);
        } catch (const JsonMappingError& e) {
            return QStringLiteral("nodes: ") + QString::fromUtf8(e.what());
        }
    }
    config["port"] = kPort;
    const QString configFile = _dataDir.filePath(QStringLiteral("devservice.json"));
    QFile out(configFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(JsonMapping::dumpIndented(document)) < 0) {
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
