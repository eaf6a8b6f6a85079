// A stand-in for the service on one port that answers every call as the service would, except
// the calls under one path, which get one kind of hostile reply (see client/tests/support/
// hostile_replies.h). The probe (probe.py) runs the program against it.
//   hostile_service --port 18080 --mmdb Country.mmdb [--kind drip --target
//   /api/v1/passport/auth/login]
#include "hostile_replies.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace testsupport;

namespace {

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Holds what the ordinary replies are made from. goodFor() reads `base` on every call, so main()
// sets it before the event loop can deliver a request.
struct Service {
    // Ends in a slash, so the paths appended below start without one.
    QString base;  // "http://127.0.0.1:port/"
    // Stays empty when the file cannot be read; its path then answers with an empty body, still as
    // a 200.
    QByteArray mmdb;

    // Picks the ordinary reply by path. A path it does not know gives a default GoodReply, whose
    // empty content type main() turns into a 404.
    GoodReply goodFor(const QByteArray& target) const {
        // Cuts off the query, so "/sub?token=probe" is matched as "/sub".
        const QByteArray path =
            target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        if (path == "/vnn-pc.json") {
            // The addresses in this reply lead back to this service, so calls that follow them
            // arrive on the same port.
            QJsonObject o{{"baseURL", base + "api/v1/"},
                          {"websiteURL", base},
                          {"crisptoken", ""},
                          {"disabletime", "2030-01-01"},
                          {"banners", QJsonArray()},
                          {"message", "OK"},
                          {"updateVersion", "XX"},
                          {"updateURL", "XX"},
                          {"updateContent", "XX"},
                          {"code", 1}};
            // Each key doubles as its path, for example base + "paymentURL". No branch below
            // serves these paths, so opening one gives a 404.
            for (const char* key : {"baseDYURL", "mainregisterURL", "paymentURL", "telegramurl",
                                    "kefuurl", "ysxyurl", "yhxyurl"}) {
                o[QString::fromLatin1(key)] = base + QString::fromLatin1(key);
            }
            return {json(o), "application/json", BodyFormat::json};
        }
        // Matches by prefix: every call under this path, login or other, gets the same token.
        if (path.startsWith("/api/v1/passport/auth/")) {
            return {json({{"status", "success"},
                          {"message", "ok"},
                          {"data",
                           QJsonObject{{"token", "probe-token"}, {"auth_data", "probe-auth"}}}}),
                    "application/json", BodyFormat::json};
        }
        if (path == "/api/v1/user/getSubscribe") {
            const QJsonObject plan{{"id", 1},
                                   {"group_id", 1},
                                   {"transfer_enable", 100},
                                   {"name", "探测套餐"},
                                   {"show", true},
                                   {"renew", true},
                                   {"created_at", 1},
                                   {"updated_at", 1},
                                   {"prices", QJsonObject()},
                                   {"sell", 1},
                                   {"tags", QJsonArray()}};
            // `subscribe_url` leads to the "/sub" branch below, which supplies the profile.
            const QJsonObject data{{"token", "t"}, {"u", 0},
                                   {"d", 0},       {"email", "probe@example.com"},
                                   {"uuid", "u"},  {"expired_at", 1893456000},
                                   {"plan", plan}, {"subscribe_url", base + "sub?token=probe"}};
            return {json({{"status", "success"}, {"message", "ok"}, {"data", data}}),
                    "application/json", BodyFormat::json};
        }
        if (path == "/sub") {
            // A minimal profile: one group with DIRECT as its only member, and one rule that sends
            // everything to that group. The line breaks and indentation are part of the YAML.
            return {
                "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                "rules:\n  - MATCH,Proxy\n",
                "text/yaml", BodyFormat::yaml};
        }
        if (path == "/mmdb/Country.mmdb") {
            return {mmdb, "application/octet-stream", BodyFormat::binary};
        }
        // Only the end of the path counts, so the query for a latest release is answered whatever
        // project it names.
        if (path.endsWith("/releases/latest")) {
            return {R"({"tag_name":"v0.0.1"})", "application/json", BodyFormat::json};
        }
        if (path == "/ip") {
            return {"127.0.0.1", "text/plain", BodyFormat::binary};
        }
        return {};
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"port", "Port on 127.0.0.1.", "port", "18080"},
                       {"mmdb", "Country.mmdb to serve.", "file"},
                       {"kind", "Hostile reply (a name of hostile_replies.h).", "kind"},
                       {"target", "Path prefix that gets the hostile reply.", "path"}});
    parser.process(app);

    Service service;
    QFile mmdb(parser.value("mmdb"));
    if (mmdb.open(QIODevice::ReadOnly)) {
        service.mmdb = mmdb.readAll();
    }
    // Stays unset when --kind is missing or matches no known name; `hostile` is then an empty
    // handler and every call gets its ordinary reply.
    std::optional<Hostile> kind;
    for (const HostileCase& c : hostileCases()) {
        if (parser.value("kind") == QLatin1String(c.name)) {
            kind = c.kind;
        }
    }
    const QByteArray target = parser.value("target").toUtf8();
    // The lambda holds `service` by reference, so it sees the `base` that is filled in only after
    // the server exists.
    const ScriptedHttpServer::Handler hostile =
        kind ? hostileHandler(*kind, [&service](const QByteArray& t) { return service.goodFor(t); })
             : ScriptedHttpServer::Handler();

    ScriptedHttpServer server(parser.value("port").toUShort());
    service.base = server.url(QStringLiteral("/"));
    // The captured locals stay valid because main() remains in app.exec() while requests arrive.
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        std::printf("%s %s\n", request.method.constData(), request.target.constData());
        // Flushed per request, so a process reading the output through a pipe sees each call as it
        // happens.
        std::fflush(stdout);
        // The empty check matters because every text starts with an empty prefix: without it,
        // --kind alone would make all calls hostile. The comparison uses the target as received,
        // so "/api/v1/passport/auth/login?x=1" also matches the login path.
        if (hostile && !target.isEmpty() && request.target.startsWith(target)) {
            hostile(request, socket);
            return;
        }
        const GoodReply good = service.goodFor(request.target);
        if (good.contentType.isEmpty()) {
            socket->write(ScriptedHttpServer::response(404, "{\"message\":\"not found\"}"));
            return;
        }
        socket->write(ScriptedHttpServer::response(200, good.body,
                                                   {{"Content-Type", good.contentType}}, "OK"));
    });
    std::printf("hostile service on %s\n", qPrintable(service.base));
    std::fflush(stdout);
    return app.exec();
}
