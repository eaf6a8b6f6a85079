// A compact open-addressing hash from domain names to the first rule that names them.
// Keys live in the rule set's text arena; a slot is 8 bytes (hash tag + rule index), so a
// hundred thousand rules cost about a megabyte here.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace clash {

class DomainTable {
public:
    using KeyOf = std::function<std::string_view(std::uint32_t)>;

    static std::uint64_t hash(std::string_view s);

    // Builds the table for the given (rule index) entries; earlier rules win over later ones
    // with the same key.
    void build(const std::vector<std::uint32_t>& rules, const KeyOf& keyOf);

    // The rule index for `key`, or UINT32_MAX.
    template <class KeyFn>
    std::uint32_t find(std::string_view key, std::uint64_t h, const KeyFn& keyOf) const {
        if (slots_.empty()) return UINT32_MAX;
        const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1u;
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        while (true) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return UINT32_MAX;
            if (static_cast<std::uint32_t>(s >> 32) == tag) {
                const auto rule = static_cast<std::uint32_t>(s);
                if (keyOf(rule) == key) return rule;
            }
            i = (i + 1) & mask_;
        }
    }

    bool empty() const { return slots_.empty(); }
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
};

}  // namespace clash
