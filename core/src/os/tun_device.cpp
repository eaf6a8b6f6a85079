#include "os/tun_device.h"

namespace clash::os {

bool isValidDeviceName(const std::string& name) {
    // Linux allows 15 bytes; the character set keeps the name harmless wherever it is shown.
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace clash::os
