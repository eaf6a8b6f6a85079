// The destination as VMess, VLESS and Mux.Cool write it: port first (big-endian), then the
// address type (1 IPv4, 2 domain, 3 IPv6) and the address. Pure byte work; no I/O.
#pragma once

#include "codec/socks5_client.h"

#include <cstdint>
#include <span>
#include <vector>

namespace clash::codec {

inline constexpr std::size_t kV2rayAddressMaxSize = 2 + 1 + 1 + 255;

// False (nothing appended) for a domain name over 255 bytes.
bool appendV2rayAddress(std::vector<std::uint8_t>& out, const Destination& dest);

using V2rayAddressParse = SocksAddressParse;
V2rayAddressParse parseV2rayAddress(std::span<const std::uint8_t> in);

}  // namespace clash::codec
