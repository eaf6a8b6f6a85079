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

    // `program`: the built orvane-devservice; `sourceDir`: the project's root (its settings file
    // and the GeoIP file fetched by the set-up script).
    DevService(QString program, QString sourceDir);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Starts the service and waits until it answers; the error text is empty on success.
    QString start();

    static bool portAnswers();

private:
    QString _program;
    QString _sourceDir;
    QTemporaryDir _dataDir;
    QProcess _process;
};

}  // namespace testsupport
