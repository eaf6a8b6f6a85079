// simple-obfs, the obfuscation plugin of Shadowsocks: in http mode the first bytes travel as the
// body of a WebSocket-like upgrade request; in tls mode as the session ticket of a TLS 1.2
// ClientHello, everything after them in application-data records, and the server's answer
// behind a ServerHello and ChangeCipherSpec. Only the look of TLS: nothing is encrypted here.
// Pure byte work; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clash::codec::obfs {

// The http mode's request head for a first write of `bodySize` bytes (Host with the port
// unless it is 80).
std::string httpRequest(std::string_view host, std::uint16_t port, std::string_view key,
                        std::size_t bodySize);

// First bytes that fit in the ClientHello; the rest goes in records after it.
inline constexpr std::size_t kMaxHelloData = 16 * 1024;
inline constexpr std::size_t kMaxRecordData = 16 * 1024;

struct HelloRandom {
    std::uint32_t time = 0;
    std::array<std::uint8_t, 28> random{};
    std::array<std::uint8_t, 32> sessionId{};
};
// The ClientHello record carrying `data` (at most kMaxHelloData) for server name `host`.
std::vector<std::uint8_t> tlsClientHello(std::string_view host, std::span<const std::uint8_t> data,
                                         const HelloRandom& random);
// Appends application-data records carrying `data`, kMaxRecordData each.
void appendTlsRecords(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data);

// The server's records taken apart in place: the first one (the ServerHello) and
// ChangeCipherSpec are skipped, the payload of the others moved together at the front.
class TlsReader {
public:
    struct Result {
        std::size_t data = 0;
        bool invalid = false;  // not the records this server sends
    };
    Result process(std::uint8_t* buf, std::size_t n);
    bool atRecordBoundary() const { return remaining_ == 0 && have_ == 0; }

private:
    std::array<std::uint8_t, 5> header_{};
    std::size_t have_ = 0;
    std::size_t remaining_ = 0;
    bool skipping_ = false;
    bool first_ = true;
};

}  // namespace clash::codec::obfs
