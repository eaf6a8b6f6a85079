#include "common/metadata.h"

namespace clash {

std::string Destination::toString() const {
    std::string out;
    if (isDomain()) {
        out = host;
    } else if (ip.is_v6()) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on operator+ chains at -O2.
        out.reserve(48);
        out += '[';
        out += ip.to_string();
        out += ']';
    } else {
        out = ip.to_string();
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace clash
