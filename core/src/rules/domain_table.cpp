#include "rules/domain_table.h"

namespace clash {

std::uint64_t DomainTable::hash(std::string_view s) {
    // FNV-1a, then a final mix so the low bits (the slot) and high bits (the tag) both spread.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

void DomainTable::build(const std::vector<std::uint32_t>& rules, const KeyOf& keyOf) {
    slots_.clear();
    if (rules.empty()) return;
    std::size_t cap = 16;
    while (cap * 4 < rules.size() * 5) cap <<= 1;  // load factor at most 0.8
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::uint32_t rule : rules) {
        const std::string_view key = keyOf(rule);
        const std::uint64_t h = hash(key);
        const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1u;
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        while (true) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                slots_[i] = (static_cast<std::uint64_t>(tag) << 32) | rule;
                break;
            }
            if (static_cast<std::uint32_t>(s >> 32) == tag && keyOf(static_cast<std::uint32_t>(s)) == key)
                break;  // rules arrive in order: the earlier one stays
            i = (i + 1) & mask_;
        }
    }
}

}  // namespace clash
