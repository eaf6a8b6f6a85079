#include "codec/obfs.h"

#include "codec/big_endian.h"

#include <algorithm>
#include <cstring>

namespace clash::codec::obfs {

namespace {

constexpr std::uint8_t kHandshake = 0x16;
constexpr std::uint8_t kChangeCipherSpec = 0x14;
constexpr std::uint8_t kApplicationData = 0x17;

// The cipher suites and extensions of the ClientHello simple-obfs sends, in its order.
constexpr std::uint16_t kCipherSuites[] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b,
                                           0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
                                           0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033,
                                           0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
constexpr std::uint8_t kEcPointFormats[] = {0x03, 0x01, 0x00, 0x02};
constexpr std::uint16_t kGroups[] = {0x001d, 0x0017, 0x0019, 0x0018};
constexpr std::uint16_t kSignatureAlgorithms[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                                  0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                                  0x0302, 0x0303, 0x0201, 0x0202, 0x0203};
constexpr std::uint16_t kExtSessionTicket = 0x0023;
constexpr std::uint16_t kExtServerName = 0x0000;
constexpr std::uint16_t kExtEcPointFormats = 0x000b;
constexpr std::uint16_t kExtGroups = 0x000a;
constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;
constexpr std::uint16_t kExtEncryptThenMac = 0x0016;
constexpr std::uint16_t kExtExtendedMasterSecret = 0x0017;

void put24(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    appendBe16(out, v);
}

// Writes a 16-bit length at `at` for everything after it.
void closeLength16(std::vector<std::uint8_t>& out, std::size_t at) {
    const std::size_t len = out.size() - at - 2;
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len & 0xFF);
}

}  // namespace

std::string httpRequest(std::string_view host, std::uint16_t port, std::string_view key,
                        std::size_t bodySize) {
    std::string h(host);
    if (port != 80)
        h += ":" + std::to_string(port);
    return "GET / HTTP/1.1\r\nHost: " + h +
           "\r\nUser-Agent: curl/7.88.1\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Key: " +
           std::string(key) + "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

std::vector<std::uint8_t> tlsClientHello(std::string_view host, std::span<const std::uint8_t> data,
                                         const HelloRandom& random) {
    data = data.first(std::min(data.size(), kMaxHelloData));
    std::vector<std::uint8_t> out;
    out.reserve(256 + host.size() + data.size());
    out.push_back(kHandshake);
    appendBe16(out, 0x0301);
    const std::size_t recordLength = out.size();
    appendBe16(out, 0);
    out.push_back(0x01);  // ClientHello
    const std::size_t helloLength = out.size();
    put24(out, 0);
    appendBe16(out, 0x0303);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(random.time >> shift));
    out.insert(out.end(), random.random.begin(), random.random.end());
    out.push_back(static_cast<std::uint8_t>(random.sessionId.size()));
    out.insert(out.end(), random.sessionId.begin(), random.sessionId.end());
    appendBe16(out, sizeof kCipherSuites);
    for (const std::uint16_t suite : kCipherSuites)
        appendBe16(out, suite);
    out.push_back(1);  // compression methods: null
    out.push_back(0);

    const std::size_t extensions = out.size();
    appendBe16(out, 0);
    appendBe16(out, kExtSessionTicket);
    appendBe16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());

    appendBe16(out, kExtServerName);
    appendBe16(out, host.size() + 5);
    appendBe16(out, host.size() + 3);
    out.push_back(0);  // host_name
    appendBe16(out, host.size());
    out.insert(out.end(), host.begin(), host.end());

    appendBe16(out, kExtEcPointFormats);
    appendBe16(out, sizeof kEcPointFormats);
    out.insert(out.end(), std::begin(kEcPointFormats), std::end(kEcPointFormats));

    appendBe16(out, kExtGroups);
    appendBe16(out, 2 + sizeof kGroups);
    appendBe16(out, sizeof kGroups);
    for (const std::uint16_t g : kGroups)
        appendBe16(out, g);

    appendBe16(out, kExtSignatureAlgorithms);
    appendBe16(out, 2 + sizeof kSignatureAlgorithms);
    appendBe16(out, sizeof kSignatureAlgorithms);
    for (const std::uint16_t a : kSignatureAlgorithms)
        appendBe16(out, a);

    appendBe16(out, kExtEncryptThenMac);
    appendBe16(out, 0);
    appendBe16(out, kExtExtendedMasterSecret);
    appendBe16(out, 0);

    closeLength16(out, extensions);
    const std::size_t hello = out.size() - helloLength - 3;
    out[helloLength] = static_cast<std::uint8_t>(hello >> 16);
    out[helloLength + 1] = static_cast<std::uint8_t>((hello >> 8) & 0xFF);
    out[helloLength + 2] = static_cast<std::uint8_t>(hello & 0xFF);
    closeLength16(out, recordLength);
    return out;
}

void appendTlsRecords(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), kMaxRecordData);
        out.push_back(kApplicationData);
        appendBe16(out, 0x0303);
        appendBe16(out, take);
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
    }
}

TlsReader::Result TlsReader::process(std::uint8_t* buf, std::size_t n) {
    Result r;
    std::size_t i = 0;
    while (i < n) {
        if (remaining_ > 0) {
            const std::size_t take = std::min(remaining_, n - i);
            if (!skipping_) {
                if (r.data != i)
                    std::memmove(buf + r.data, buf + i, take);
                r.data += take;
            }
            i += take;
            remaining_ -= take;
            continue;
        }
        header_[have_++] = buf[i++];
        if (have_ < header_.size())
            continue;
        have_ = 0;
        const std::uint8_t type = header_[0];
        remaining_ = (std::size_t{header_[3]} << 8) | header_[4];
        if (header_[1] != 0x03 ||
            (type != kHandshake && type != kChangeCipherSpec && type != kApplicationData)) {
            r.invalid = true;
            return r;
        }
        // The ServerHello comes first; the handshake record after ChangeCipherSpec carries data.
        skipping_ = first_ || type == kChangeCipherSpec;
        if (first_ && type != kHandshake) {
            r.invalid = true;
            return r;
        }
        first_ = false;
    }
    return r;
}

}  // namespace clash::codec::obfs
