// Windows only: seals and opens values with the user's DPAPI key, built with MinGW-w64 and run
// under Wine by the test script. Exit code 0 when every check holds.
#include "protected_storage_dpapi.h"

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const std::string secret = "auth-SECRET-456 \xe5\xae\x81\xe9\x9d\x99";
    const std::string sealed = dpapi::protect(secret, "Orvane");
    check(sealed.find("SECRET") == std::string::npos, "sealed bytes hide the value");
    check(dpapi::unprotect(sealed, "Orvane") == secret, "round trip");
    check(dpapi::unprotect(dpapi::protect(std::string(), "Orvane"), "Orvane").empty(),
          "empty value");
    const std::string big(100000, 'x');
    check(dpapi::unprotect(dpapi::protect(big, "Orvane"), "Orvane") == big, "large value");

    bool refused = false;
    try {
        dpapi::unprotect(sealed, "Other");
    } catch (const dpapi::Error&) {
        refused = true;
    }
    check(refused, "another entropy cannot open the blob");

    refused = false;
    std::string damaged = sealed;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    try {
        dpapi::unprotect(damaged, "Orvane");
    } catch (const dpapi::Error&) {
        refused = true;
    }
    check(refused, "damaged blob is refused");

    std::printf(failures == 0 ? "dpapi: all checks passed\n" : "dpapi: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
