// Base64 (RFC 4648) over OpenSSL's encoder: the standard alphabet with padding, and the URL-safe
// alphabet without it (WebSocket early data). Pure byte work; no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace clash::codec {

std::string base64(std::span<const std::uint8_t> in);
inline std::string base64(std::string_view in) {
    return base64({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
}
// '-' and '_' for '+' and '/', no '=' at the end.
std::string base64Url(std::span<const std::uint8_t> in);

}  // namespace clash::codec
