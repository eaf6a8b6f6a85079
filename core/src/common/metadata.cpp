#include "common/metadata.h"

namespace clash {

std::string Destination::toString() const {
    std::string out;
    if (isDomain()) {
        out = host;
    } else if (ip.is_v6()) {
        out = "[" + ip.to_string() + "]";
    } else {
        out = ip.to_string();
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace clash
