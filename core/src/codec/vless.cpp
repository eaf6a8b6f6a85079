/*
 * Writes the VLESS request header, measures the response header to be skipped, and prefixes
 * datagrams with a two-byte length, working only on the caller's buffers.
 */
#include "codec/vless.h"

#include "codec/big_endian.h"
#include "codec/v2ray_address.h"

namespace clash::codec::vless {

bool appendRequest(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& uuid,
                   std::uint8_t command, const Destination& dest) {
    const std::size_t start = out.size();
    out.push_back(0);
    out.insert(out.end(), uuid.begin(), uuid.end());
    out.push_back(0);
    out.push_back(command);
    if (!appendV2rayAddress(out, dest)) {
        // Removes the 19 bytes already written (1 + 16 + 1 + 1), so earlier content of out is
        // kept.
        out.resize(start);
        return false;
    }
    return true;
}

Response parseResponse(std::span<const std::uint8_t> in) {
    Response r;
    if (in.empty())
        return r;
    if (in[0] != 0) {
        r.status = ParseStatus::Invalid;
        return r;
    }
    // The second byte counts extra header bytes, which are skipped unread: 00 03 needs 5 bytes in
    // total.
    if (in.size() < 2 || in.size() < 2u + in[1])
        return r;
    r.status = ParseStatus::Done;
    r.consumed = 2u + in[1];
    return r;
}

bool appendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxDatagram)
        return false;
    appendBe16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

}  // namespace clash::codec::vless
