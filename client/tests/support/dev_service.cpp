/*
 * Runs the service program as a child process on a configuration derived from the project's own
 * settings file. start() loads that JSON, overrides folders, port and optional parts in memory,
 * writes the result into the temporary folder, launches the program with it and reads standard
 * output until the line with the address arrives, which becomes base(). A step that fails ends
 * start() with an error text. The destructor stops the child before the temporary folder is
 * removed.
 */
#include "dev_service.h"

#include "app/bean/json_mapping.h"

#include <QFile>
#include <QTcpSocket>

namespace testsupport {

DevService::DevService(QString program, QString sourceDir)
    : DevService(std::move(program), std::move(sourceDir), Options{}) {}

DevService::DevService(QString program, QString sourceDir, Options options)
    : _program(std::move(program)),
      _sourceDir(std::move(sourceDir)),
      _options(std::move(options)) {}

DevService::~DevService() {
    // A polite stop comes first and a kill after five seconds, so destruction can block for about
    // ten. The child has to be gone before _dataDir is destroyed, because its data lives there.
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

// Reading empties the buffer, so a second call returns just what arrived after the first.
QString DevService::errors() {
    return QString::fromUtf8(_process.readAllStandardError());
}

QString DevService::start() {
    // Only the fixed port can clash here; with port 0 the service picks a free one and the probe
    // is skipped.
    if (_options.port == kPort && portAnswers()) {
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
    // A reference into document, so the edits below show up when document is written out.
    JsonObject& config = document.get_object();
    config["data_dir"] = JsonMapping::writeText(_dataDir.filePath(QStringLiteral("service")));
    config["mmdb_file"] = JsonMapping::writeText(
        _sourceDir + QStringLiteral("/.cache/npm/node_modules/@ip-location-db/"
                                    "geolite2-country-mmdb/geolite2-country.mmdb"));
    Json& cloud = config["cloud"];
    if (!cloud.is_object())
        cloud.emplace_object();
    if (_options.updateVersion) {
        cloud.get_object()["updateVersion"] = JsonMapping::writeText(*_options.updateVersion);
    }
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
    config["port"] = _options.port;
    const QString configFile = _dataDir.filePath(QStringLiteral("devservice.json"));
    QFile out(configFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(JsonMapping::dumpIndented(document)) < 0) {
        return QStringLiteral("cannot write ") + configFile;
    }
    // Closing flushes the text to disk before the child opens the file.
    out.close();

    // Standard output carries only the line naming the address (requests are not logged).
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start(_program, {QStringLiteral("--config"), configFile, QStringLiteral("--quiet")});
    if (!_process.waitForStarted(10000)) {
        return QStringLiteral("the development service did not start: ") + _process.errorString();
    }
    const QByteArray marker = "devservice listening on ";
    QByteArray output;
    // Up to 300 waits of 100 ms give the service about 30 seconds to print a full line; a child
    // that has exited ends the wait early.
    for (int i = 0; i < 300 && !output.contains('\n'); ++i) {
        if (!_process.waitForReadyRead(100) && _process.state() == QProcess::NotRunning) {
            break;
        }
        output += _process.readAllStandardOutput();
    }
    const qsizetype at = output.indexOf(marker);
    if (at < 0) {
        return QStringLiteral("the development service did not come up: ") + errors();
    }
    const qsizetype end = output.indexOf('\n', at);
    // With the marker at 0 (24 bytes long) and the newline at 46, mid(24, 22) takes the address
    // alone.
    _base = QString::fromUtf8(output.mid(at + marker.size(), end - at - marker.size())).trimmed();
    return {};
}

}  // namespace testsupport
