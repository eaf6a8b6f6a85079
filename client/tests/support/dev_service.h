// The local development service as a child process on the port the development build talks to,
// with its data in a temporary folder and no update offer.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

class DevService {
public:
    static constexpr quint16 kPort = 18080;

    struct Options {
        // The cloud document's newest version: "XX" offers no update.
        QString updateVersion = QStringLiteral("XX");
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

    // Starts the service and waits until it answers; the error text is empty on success.
    QString start();

    static bool portAnswers();

private:
    QString _program;
    QString _sourceDir;
    Options _options;
    QTemporaryDir _dataDir;
    QProcess _process;
};

}  // namespace testsupport
