// Compact open-addressing hash tables from domain names to the first rule that names them, for
// matching hosts against DOMAIN and DOMAIN-SUFFIX rules.
//
// Keys live in the rule set's text arena (lower case, no leading or trailing dot); a slot is
// 8 bytes (hash tag + rule index), so a hundred thousand rules cost about a megabyte here.
// Keys are hashed from their last character to their first: one walk over a host from its end
// yields the hash of every label-boundary suffix ("com", "example.com", "www.example.com")
// without hashing any character twice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace clash {

class DomainTable {
public:
    // A general-purpose string hash (FNV-1a, mixed), used elsewhere to spread hosts.
    static std::uint64_t hash(std::string_view s);

    // The key hash, fed one character at a time from the key's end: start from kSeed, apply
    // step() to each character backwards, then finish().
    static constexpr std::uint64_t kSeed = 1469598103934665603ull;
    static std::uint64_t step(std::uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }
    static std::uint64_t finish(std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }
    static std::uint64_t keyHash(std::string_view key) {
        std::uint64_t h = kSeed;
        for (std::size_t i = key.size(); i > 0; --i) h = step(h, static_cast<unsigned char>(key[i - 1]));
        return finish(h);
    }

    // Builds the table for the given rule indexes, in profile order; of several rules with the
    // same key the earliest stays. keyOf(rule) gives the key.
    template <class KeyOf>
    void build(const std::vector<std::uint32_t>& rules, const KeyOf& keyOf) {
        slots_.clear();
        labelMask_ = 0;
        if (rules.empty()) {
            slots_.shrink_to_fit();
            return;
        }
        // Load factor 0.8 whatever the count (no rounding up to a power of two, which would
        // cost up to twice the memory).
        if (rules.size() > (std::size_t{1} << 30)) throw std::length_error("too many domain rules");
        slots_.assign(std::max<std::size_t>(16, rules.size() + rules.size() / 4 + 1), 0);
        for (std::uint32_t rule : rules) {
            const std::string_view key = keyOf(rule);
            labelMask_ |= labelBit(static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) + 1);
            const std::uint64_t h = keyHash(key);
            const std::uint64_t tag = tagOf(h);
            for (std::size_t i = home(h);; i = next(i)) {
                const std::uint64_t s = slots_[i];
                if (s == 0) {
                    slots_[i] = tag | rule;
                    break;
                }
                if ((s & kTagMask) == tag && keyOf(static_cast<std::uint32_t>(s)) == key) break;
            }
        }
    }

    // Brings the first slot for hash `h` towards the cache ahead of find().
    void prefetch(std::uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(h)]);
    }

    // The rule index for `key` (whose keyHash is `h`), or UINT32_MAX.
    template <class KeyOf>
    std::uint32_t find(std::string_view key, std::uint64_t h, const KeyOf& keyOf) const {
        if (slots_.empty()) return UINT32_MAX;
        const std::uint64_t tag = tagOf(h);
        for (std::size_t i = home(h);; i = next(i)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return UINT32_MAX;
            if ((s & kTagMask) == tag) {
                const auto rule = static_cast<std::uint32_t>(s);
                if (keyOf(rule) == key) return rule;
            }
        }
    }

    // Whether some key has this many labels (64 and more count as one class). A host's suffix
    // with a label count no key has cannot match and needs no probe.
    bool hasKeysWithLabels(std::size_t labels) const { return (labelMask_ & labelBit(labels)) != 0; }

    bool empty() const { return slots_.empty(); }
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    static constexpr std::uint64_t kTagMask = 0xffffffff00000000ull;
    // The high half of the hash, never zero, so that an occupied slot is never 0.
    static std::uint64_t tagOf(std::uint64_t h) { return (h & kTagMask) | (1ull << 32); }
    // The first slot for a hash: its low half scaled to the table size (the high half is the tag).
    std::size_t home(std::uint64_t h) const {
        return static_cast<std::size_t>(((h & 0xffffffffull) * slots_.size()) >> 32);
    }
    std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    static std::uint64_t labelBit(std::size_t labels) { return 1ull << (std::min<std::size_t>(labels, 64) - 1); }

    std::vector<std::uint64_t> slots_;
    std::uint64_t labelMask_ = 0;
};

}  // namespace clash
