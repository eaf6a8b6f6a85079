/*
 * Turns a chosen kind of bad reply into a handler that writes raw HTTP bytes to a socket, runs
 * such a handler in a server on a second thread, and reads the process's memory figures. For each
 * request the handler first fetches the good reply for the target, then derives the bad one from
 * its body, content type or format. Small replies are written in one go, while the huge and
 * endless ones go through a pump that refills the socket as the peer drains it. The caller's
 * thread and the server's thread meet only in blocking calls at construction and destruction, so
 * the address is settled before anyone reads it.
 */
#include "hostile_replies.h"

#include <QFile>
#include <QTimer>

#include <memory>

namespace testsupport {

namespace {

constexpr qint64 kHuge = 200LL * 1024 * 1024;
// The size of one piece, so 200 MB goes out as 3200 pieces and is never held whole.
constexpr qint64 kChunk = 64 * 1024;
// Written ahead of what the peer has taken: enough to keep loopback busy, little memory.
constexpr qint64 kAhead = 512 * 1024;
constexpr int kDepth = 100000;

// Keeps writing what `next` gives (an empty piece ends it) as fast as the peer reads.
void feed(QTcpSocket* socket, std::function<QByteArray()> next, bool closeAtEnd) {
    // The signal connection shares ownership of the pump, so `next` and its counters outlive this
    // call and go when the socket does. The pump doesn't capture itself, which would keep it alive
    // forever.
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [socket, next = std::move(next), closeAtEnd] {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < kAhead) {
            const QByteArray piece = next();
            // With `closeAtEnd` false, later bytesWritten signals still come back here, so `next`
            // must go on giving empty pieces once it has ended. Closing instead leaves
            // ConnectedState, which stops the loop.
            if (piece.isEmpty()) {
                if (closeAtEnd) {
                    socket->disconnectFromHost();
                }
                return;
            }
            socket->write(piece);
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [pump](qint64) { (*pump)(); });
    (*pump)();
}

// `total` bytes of filler in chunks.
std::function<QByteArray()> filler(qint64 total) {
    auto left = std::make_shared<qint64>(total);
    // The count sits behind a shared pointer because std::function may copy the lambda, and all
    // copies must draw on one total.
    return [left] {
        const qint64 n = std::min(kChunk, *left);
        *left -= n;
        return n > 0 ? QByteArray(n, 'a') : QByteArray();
    };
}

// `more` holds complete header lines, each with its own CRLF; the last CRLF added here is the
// blank line that ends the headers. An empty `contentType` leaves that header out.
QByteArray head(int status, const QByteArray& reason, const QByteArray& contentType,
                const QByteArray& more) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    if (!contentType.isEmpty()) {
        out += "Content-Type: " + contentType + "\r\n";
    }
    return out + more + "\r\n";
}

// The brackets balance, so only the depth is unusual: 100,000 opening and as many closing make
// 200,000 bytes. Any format but yaml gets the bare JSON array.
QByteArray nested(const GoodReply& good) {
    const QByteArray brackets = QByteArray(kDepth, '[') + QByteArray(kDepth, ']');
    return good.format == BodyFormat::yaml ? "proxies: " + brackets + "\n" : brackets;
}

QByteArray wrongTypes(const GoodReply& good) {
    if (good.format == BodyFormat::yaml) {
        return "proxies: 5\nproxy-groups: {a: 1}\nrules: 7\n";
    }
    // Every key the client's calls read, none with the type they expect.
    return R"({"baseURL":1,"baseDYURL":[],"mainregisterURL":{},"paymentURL":2,"telegramurl":3,)"
           R"("kefuurl":4,"websiteURL":[1],"crisptoken":5,"ysxyurl":6,"yhxyurl":7,)"
           R"("disabletime":8,"banners":"b","message":[1],"updateVersion":9,"updateURL":10,)"
           R"("updateContent":11,"code":"one","status":12,"data":"x","error":13,)"
           R"("tag_name":{"v":1}})";
}

// Only the quoted strings are broken, so a parser gets as far as the values. 0xFF never occurs in
// UTF-8, and 0xC3 needs a continuation byte from 0x80 to 0xBF where 0x28, an ordinary bracket,
// follows.
QByteArray notUtf8(const GoodReply& good) {
    if (good.format == BodyFormat::yaml) {
        return "proxies:\n  - {name: \"\xff\xfe\xfd\", type: socks5, server: 127.0.0.1, port: 1}\n"
               "proxy-groups:\n  - {name: \"\xc3\x28\", type: select, proxies: [DIRECT]}\n"
               "rules:\n  - MATCH,DIRECT\n";
    }
    return "{\"status\":\"\xff\xfe\xfd\",\"message\":\"\xc3\x28\",\"tag_name\":\"\xe2\x28\xa1\","
           "\"baseURL\":\"\xf0\x28\x8c\x28\",\"code\":1}";
}

const QByteArray kHtml =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录</title></head>"
    "<body><form action=\"/login\">请先登录后继续访问</form></body></html>";

}  // namespace

// lengthShorter counts as spoiling the content because the transfer itself completes, with half a
// body. A new kind needs an entry here as well as a branch in the handler's switch.
const QList<HostileCase>& hostileCases() {
    static const QList<HostileCase> cases{
        {Hostile::oversizedDeclared, "oversizedDeclared", false},
        {Hostile::oversizedUndeclared, "oversizedUndeclared", false},
        {Hostile::lengthLonger, "lengthLonger", false},
        {Hostile::lengthShorter, "lengthShorter", true},
        {Hostile::drip, "drip", false},
        {Hostile::endlessHeaders, "endlessHeaders", false},
        {Hostile::deepNesting, "deepNesting", true},
        {Hostile::wrongTypes, "wrongTypes", true},
        {Hostile::notUtf8, "notUtf8", true},
        {Hostile::htmlPage, "htmlPage", true},
        {Hostile::redirectLoop, "redirectLoop", false},
    };
    return cases;
}

ScriptedHttpServer::Handler hostileHandler(Hostile kind,
                                           std::function<GoodReply(const QByteArray&)> goodFor) {
    return [kind, goodFor](const RecordedRequest& request, QTcpSocket* socket) {
        const GoodReply good = goodFor(request.target);
        const QByteArray& type = good.contentType;
        // Declares the body's true length, so the transfer is correct and only the content is bad.
        // It captures by reference and must therefore be used before the handler returns.
        const auto whole = [&](int status, const QByteArray& body, const QByteArray& bodyType) {
            socket->write(head(status, "OK", bodyType,
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n") +
                          body);
        };
        switch (kind) {
            case Hostile::oversizedDeclared:
                socket->write(
                    head(200, "OK", type, "Content-Length: " + QByteArray::number(kHuge) + "\r\n"));
                feed(socket, filler(kHuge), false);
                return;
            case Hostile::oversizedUndeclared:
                socket->write(head(200, "OK", type, "Connection: close\r\n"));
                // Without a declared length, closing the connection is the only sign that the body
                // is over.
                feed(socket, filler(kHuge), true);
                return;
            case Hostile::lengthLonger:
                // A good body of 500 bytes is announced as 1500, so the client is left waiting for
                // 1000 more.
                socket->write(head(200, "OK", type,
                                   "Content-Length: " +
                                       QByteArray::number(good.body.size() + 1000) + "\r\n") +
                              good.body);
                return;  // and nothing more, the connection left open
            case Hostile::lengthShorter:
                // A good body of 500 bytes is announced as 250, and the other 250 arrive as
                // surplus.
                socket->write(
                    head(200, "OK", type,
                         "Content-Length: " + QByteArray::number(good.body.size() / 2) + "\r\n") +
                    good.body);
                return;
            case Hostile::drip: {
                socket->write(head(200, "OK", type, "Connection: close\r\n"));
                // The socket owns the timer, so the dripping ends with the connection. The body is
                // copied into the lambda because `good` is gone once the handler returns.
                auto* timer = new QTimer(socket);
                auto sent = std::make_shared<qsizetype>(0);
                QObject::connect(timer, &QTimer::timeout, socket, [socket, sent, body = good.body] {
                    socket->write(*sent < body.size() ? body.mid((*sent)++, 1) : QByteArray(" "));
                });
                timer->start(250);
                return;
            }
            case Hostile::endlessHeaders: {
                socket->write("HTTP/1.1 200 OK\r\n");
                auto line = std::make_shared<qint64>(0);
                // The blank line that would end the headers is never written, and no piece is ever
                // empty, so this runs until the peer disconnects. The running number gives each
                // header a different name.
                feed(
                    socket,
                    [line] {
                        QByteArray lines;
                        while (lines.size() < kChunk) {
                            lines += "X-Filler-" + QByteArray::number((*line)++) + ": " +
                                     QByteArray(48, 'f') + "\r\n";
                        }
                        return lines;
                    },
                    false);
                return;
            }
            case Hostile::deepNesting:
                whole(200, nested(good), type);
                return;
            case Hostile::wrongTypes:
                whole(200, wrongTypes(good), type);
                return;
            case Hostile::notUtf8:
                whole(200, notUtf8(good), type);
                return;
            case Hostile::htmlPage:
                whole(200, kHtml, "text/html; charset=utf-8");
                return;
            case Hostile::redirectLoop:
                // The location is the very target requested, so following it brings the same 302
                // again.
                socket->write(head(302, "Found", {},
                                   "Location: " + request.target + "\r\nContent-Length: 0\r\n"));
                return;
        }
    };
}

// --- ThreadedHttpServer ---

ThreadedHttpServer::ThreadedHttpServer(ScriptedHttpServer::Handler handler) {
    // The thread has to be running before the blocking call below, which waits for that thread's
    // event loop to carry it out.
    _thread.start();
    _context = new QObject;
    _context->moveToThread(&_thread);
    QMetaObject::invokeMethod(
        _context,
        [this, handler = std::move(handler)] {
            // Created inside the call so that the server belongs to the thread that serves it.
            _server = new ScriptedHttpServer;
            _server->setHandler(handler);
            _address = _server->address();
        },
        Qt::BlockingQueuedConnection);
}

ThreadedHttpServer::~ThreadedHttpServer() {
    // The server is deleted on its own thread, and the call blocks until that is done. Destroying
    // this object from that same thread would deadlock.
    QMetaObject::invokeMethod(
        _context,
        [this] {
            delete _server;
            _server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    _context->deleteLater();
    _thread.quit();
    // A QThread must not be destroyed while still running.
    _thread.wait();
}

QString ThreadedHttpServer::url(const QString& path) const {
    return QStringLiteral("http://") + _address + path;
}

quint16 ThreadedHttpServer::port() const {
    return static_cast<quint16>(_address.section(QLatin1Char(':'), 1).toUInt());
}

// --- memory ---

namespace {
qint64 statusField(const QByteArray& name) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(name + ":")) {
            // The kernel reports kB: "VmHWM:   12345 kB" gives 12345 * 1024 = 12641280 bytes. A
            // missing file or field gives -1.
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}
}  // namespace

void resetPeakMemory() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly)) {
        // Writing 5 makes Linux lower the recorded peak to the current resident size. If the file
        // can't be opened, the earlier peak stands.
        file.write("5");
    }
}

qint64 peakMemory() {
    return statusField("VmHWM");
}

qint64 currentMemory() {
    return statusField("VmRSS");
}

}  // namespace testsupport
