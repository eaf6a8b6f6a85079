#include "rules/domain_table.h"

namespace clash {

std::uint64_t DomainTable::hash(std::string_view s) {
    // FNV-1a, then a final mix so the low bits and the high bits both spread.
    std::uint64_t h = kSeed;
    for (unsigned char c : s)
        h = step(h, c);
    return finish(h);
}

}  // namespace clash
