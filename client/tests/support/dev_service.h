// The local development service as a child process, with its data in a temporary folder: on the
// port the development build talks to (and no update offer) for the program's own runs, or on a
// free port for tests that point their stores at it.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace testsupport {

class DevService {
public:
    static constexpr quint16 kPort = 18080;

    struct Options {
        // The cloud document's newest version: "XX" offers no update; nothing: as configured.
        std::optional<QString> updateVersion = QStringLiteral("XX");
        // kPort, or 0 for a free port that the service picks.
        quint16 port = kPort;
        // The subscription's proxies (JSON array text of node objects); empty: as configured.
        QByteArray nodes;
    };

    // `program`: the built orvane-devservice; `sourceDir`: the project's root (its settings file
    // and the GeoIP file fetched by the set-up script).
    DevService(QString program, QString sourceDir);
    DevService(QString program, QString sourceDir, Options options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Starts the service and waits until it listens; the error text is empty on success.
    QString start();
    // "http://127.0.0.1:port" once started.
    const QString& base() const { return _base; }
    // What the service wrote to its error output so far.
    QString errors();

    static bool portAnswers();

private:
    QString _program;
    QString _sourceDir;
    Options _options;
    QTemporaryDir _dataDir;
    QProcess _process;
    QString _base;
};

}  // namespace testsupport
