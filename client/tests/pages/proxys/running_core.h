// The real core for the proxies tests and benchmark: the library loaded through CoreControl, its
// controller started on loopback once per process, and profiles written and loaded as the
// program's settings store would push them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class Request;

namespace testsupport {

struct RunningCoreInfo {
    QString homeDir;
    QString controllerAddress;  // "127.0.0.1:port"
};

// Loads `libraryPath` and starts the controller and the service the first time; later calls give
// the same core.
const RunningCoreInfo& startCore(const QString& libraryPath);

// Writes `yaml` as `fileName` in the core's home directory and has the core load it. Throws
// when the core refuses it.
void loadProfile(Request& request, const QString& fileName, const QByteArray& yaml);

// One line of a profile's proxy list: an HTTP proxy on loopback.
QByteArray httpProxy(const QString& name, quint16 port);

}  // namespace testsupport
