/*
 * Encodes bytes as Base64 text through OpenSSL, then derives the URL-safe form from the standard
 * one.
 */
#include "codec/base64.h"

#include <openssl/evp.h>

namespace clash::codec {

std::string base64(std::span<const std::uint8_t> in) {
    // The extra byte takes the NUL that EVP_EncodeBlock writes: 5 input bytes need 8 + 1, and
    // resize drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64Url(std::span<const std::uint8_t> in) {
    std::string out = base64(in);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

}  // namespace clash::codec
