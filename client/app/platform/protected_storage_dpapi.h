// Windows data protection (DPAPI) for the current user: bytes sealed with the user's key, so
// only the same user on the same machine can open them. Plain C++ and Win32 only, so the seal can
// be built and checked without Qt.
#pragma once

#ifdef _WIN32

#include <stdexcept>
#include <string>

namespace dpapi {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals `plain` for the current user; `entropy` must be given again to open it.
std::string protect(const std::string& plain, const std::string& entropy);
// Opens a sealed blob; throws dpapi::Error for a blob of another user, another entropy or
// damaged bytes.
std::string unprotect(const std::string& sealed, const std::string& entropy);

}  // namespace dpapi

#endif
