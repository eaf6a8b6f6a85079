// Replies of a broken or hostile service (a captive portal, a misconfigured CDN, a compromised
// path): each kind answers in place of the good reply a call expects. A server of these runs on
// a thread of its own, so that writing hundreds of megabytes costs the client's thread nothing
// and what the client's thread does shows alone.
#pragma once

#include "scripted_http_server.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <functional>
#include <ostream>

namespace testsupport {

enum class Hostile {
    oversizedDeclared,    // content-length of 200 MB, and the bytes to go with it
    oversizedUndeclared,  // 200 MB without a length, until the connection closes
    lengthLonger,         // the good body, then silence short of the declared length
    lengthShorter,        // a declared length of half the good body, then all of it
    drip,                 // the good body a byte every 250 ms, then blanks forever
    endlessHeaders,       // header lines without end
    deepNesting,          // 100,000 nested brackets
    wrongTypes,           // every expected key with a value of the wrong type
    notUtf8,              // text that is not UTF-8
    htmlPage,             // a login page with status 200
    redirectLoop,         // a redirect to itself
};

struct HostileCase {
    Hostile kind;
    const char* name;
    // The reply spoils the content, not the transfer: only a call that reads what it receives
    // can tell (a download saved as it comes cannot).
    bool spoilsContent;
};

const QList<HostileCase>& hostileCases();

// The case's name in test output (and the test names ctest lists), not its bytes.
inline void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// What a call expects as a good answer.
enum class BodyFormat { json, yaml, binary };
struct GoodReply {
    QByteArray body;
    QByteArray contentType;
    BodyFormat format = BodyFormat::json;
};

// Answers every request with `kind` in place of the good reply for its target.
ScriptedHttpServer::Handler hostileHandler(Hostile kind,
                                           std::function<GoodReply(const QByteArray&)> goodFor);

// A ScriptedHttpServer on a thread of its own. The handler runs on that thread.
class ThreadedHttpServer {
public:
    explicit ThreadedHttpServer(ScriptedHttpServer::Handler handler);
    ~ThreadedHttpServer();
    ThreadedHttpServer(const ThreadedHttpServer&) = delete;
    ThreadedHttpServer& operator=(const ThreadedHttpServer&) = delete;

    QString address() const { return _address; }  // "127.0.0.1:port"
    QString url(const QString& path) const;       // "http://", address, path
    quint16 port() const;

private:
    QThread _thread;
    QObject* _context = nullptr;
    ScriptedHttpServer* _server = nullptr;
    QString _address;
};

// Resets the process's peak resident size (VmHWM), and reads it and the current size, in bytes.
void resetPeakMemory();
qint64 peakMemory();
qint64 currentMemory();

}  // namespace testsupport
