/*
 * Wraps the two DPAPI calls so that callers pass and receive bytes as std::string. Inputs are lent
 * to Windows without a copy, the output is copied and then freed, and a failed call becomes a
 * dpapi::Error.
 */
#include "protected_storage_dpapi.h"

#ifdef _WIN32

#include <windows.h>
// dpapi.h needs the types of windows.h.
#include <dpapi.h>

#include <memory>

namespace dpapi {
namespace {

// The blob only points into `bytes`, which must outlive it. The const_cast is needed because
// DATA_BLOB has no const pointer; the calls only read their inputs.
DATA_BLOB blobOf(const std::string& bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// Windows allocates the output and leaves freeing it to the caller. The owner does so even if
// building the string throws.
std::string takeBlob(DATA_BLOB& out) {
    std::unique_ptr<BYTE, decltype(&LocalFree)> owner(out.pbData, &LocalFree);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

std::string lastError(const char* what) {
    return std::string(what) + " failed, Windows error " + std::to_string(GetLastError());
}

}  // namespace

std::string protect(const std::string& plain, const std::string& entropy) {
    // cbData has 32 bits, so the size is checked before blobOf narrows it.
    if (plain.size() > 0x7fffffffu)
        throw Error("value too large to protect");
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        throw Error(lastError("CryptProtectData"));
    }
    return takeBlob(out);
}

std::string unprotect(const std::string& sealed, const std::string& entropy) {
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        throw Error(lastError("CryptUnprotectData"));
    }
    return takeBlob(out);
}

}  // namespace dpapi

#endif
