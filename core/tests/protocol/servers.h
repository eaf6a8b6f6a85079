// Debian's proxy servers and a loopback origin (nginx for a large page, a UDP echo) started
// with their own temporary configuration for the tests.
#pragma once

#include "peers.h"

#include <memory>
#include <optional>
#include <thread>

namespace testpeers {

// nginx serving /big.bin (`bigSize` random bytes) and /small.txt, plus a UDP echo.
class Origin {
public:
    explicit Origin(std::size_t bigSize = 4 * 1024 * 1024);
    ~Origin();
    std::uint16_t httpPort() const { return httpPort_; }
    std::uint16_t udpPort() const { return udpPort_; }
    const std::string& bigSha() const { return bigSha_; }
    std::size_t bigSize() const { return bigSize_; }
    bool ok() const { return ok_; }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> nginx_;
    std::uint16_t httpPort_ = 0;
    std::uint16_t udpPort_ = 0;
    std::string bigSha_;
    std::size_t bigSize_;
    bool ok_ = false;
    boost::asio::io_context echoIo_;
    std::thread echoThread_;
};

// One running server with its port; stops when destroyed.
struct Server {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    bool ok = false;
    std::string log() const;
};

Server startSsServer(const std::string& cipher, const std::string& password);
// ss-server behind a SIP003 plugin: "obfs-server" with "obfs=http" or "obfs=tls", or
// "ss-v2ray-plugin" with "server[;tls;host=localhost]" (`tls` adds a generated certificate).
Server startSsServerWithPlugin(const std::string& cipher, const std::string& password,
                               const std::string& plugin, std::string pluginOptions,
                               bool tls = false);
// A self-signed certificate for "localhost" / 127.0.0.1; the fallback goes to `fallbackPort`.
Server startTrojanServer(const std::string& password, std::uint16_t fallbackPort);
// Trojan in client mode: a local SOCKS5 port in front of `serverPort` (for benchmarks).
Server startTrojanClient(const std::string& password, std::uint16_t serverPort);
// `user` empty: no authentication; otherwise the system account `user` (see ensureSystemUser).
Server startDanted(const std::string& user);
Server startTinyproxy(const std::string& user, const std::string& password);
// haproxy terminating TLS (self-signed "localhost") in front of 127.0.0.1:backendPort.
Server startTlsFront(std::uint16_t backendPort);

// v2ray as a server of one inbound on a free port, with TLS from a certificate it generates for
// "localhost" / 127.0.0.1 when `tls` is set, and a freedom outbound (TCP and UDP).
struct V2rayInbound {
    std::string protocol = "vmess";  // vmess, vless, trojan, shadowsocks
    std::string secret;              // uuid, or the password of trojan and shadowsocks
    int alterId = 0;                 // vmess: > 0 accepts the legacy header
    std::string network = "tcp";     // tcp, ws, http (HTTP/2), tcp-http (fake HTTP header)
    bool tls = false;
    std::string path = "/";          // ws, http; tcp-http: the request path
    std::vector<std::string> hosts;  // http (HTTP/2): accepted host names
    std::string listen = "127.0.0.1";
};
Server startV2ray(const V2rayInbound& inbound);
// gRPC's own server (python3-grpcio) with TLS for "localhost" in front of 127.0.0.1:backendPort,
// relaying the streams of /<service>/Tun: v2ray 4.34 has no gRPC transport of its own.
Server startGrpcFront(const std::string& service, std::uint16_t backendPort);

// v2ray as a client: a SOCKS5 port on loopback in front of `outbound` (an outbound object of
// v2ray's configuration as JSON text), for benchmarks.
Server startV2rayClient(const std::string& outboundJson);

// danted checks passwords against the system's accounts: creates `user` with `password` when
// running as root (the tests then need it); false when that is not possible.
bool ensureSystemUser(const std::string& user, const std::string& password);

}  // namespace testpeers
