// Compact open-addressing hash tables from domain names to the first rule that names them, for
// matching hosts against DOMAIN and DOMAIN-SUFFIX rules.
//
// Keys live in the rule set's text arena (lower case, no leading or trailing dot); a slot is
// 8 bytes and says where its key lies, so a probe reads the slot and the key and nothing else.
// A hundred thousand rules cost about a megabyte here.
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
    static std::uint64_t step(std::uint64_t h, unsigned char c) {
        return (h ^ c) * 1099511628211ull;
    }
    static std::uint64_t finish(std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }
    static std::uint64_t keyHash(std::string_view key) {
        std::uint64_t h = kSeed;
        for (std::size_t i = key.size(); i > 0; --i)
            h = step(h, static_cast<unsigned char>(key[i - 1]));
        return finish(h);
    }

    // Limits of a slot's fields: rule indexes and key offsets into the arena.
    static constexpr std::uint32_t kMaxRule = (1u << 20) - 1;
    static constexpr std::size_t kMaxArena = std::size_t{1} << 28;

    // Builds the table for the given rule indexes, in profile order; of several rules with the
    // same key the earliest stays. keyOf(rule) gives the key, a view into `arena`; every key
    // must end before kMaxArena and every rule be at most kMaxRule (std::length_error).
    template <class KeyOf>
    void build(const std::vector<std::uint32_t>& rules, const KeyOf& keyOf,
               std::string_view arena) {
        slots_.clear();
        labelMask_ = 0;
        if (rules.empty()) {
            slots_.shrink_to_fit();
            return;
        }
        // Load factor 0.8 whatever the count (no rounding up to a power of two, which would
        // cost up to twice the memory).
        slots_.assign(std::max<std::size_t>(16, rules.size() + rules.size() / 4 + 1), 0);
        for (std::uint32_t rule : rules) {
            const std::string_view key = keyOf(rule);
            const auto offset = static_cast<std::size_t>(key.data() - arena.data());
            if (rule > kMaxRule || offset + key.size() > kMaxArena || key.empty() ||
                key.size() > 255)
                throw std::length_error("domain rule out of the table's range");
            labelMask_ |=
                labelBit(static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) + 1);
            const std::uint64_t h = keyHash(key);
            const std::uint64_t check = checkOf(h, key.size());
            for (std::size_t i = home(h);; i = next(i)) {
                const std::uint64_t s = slots_[i];
                if (s == 0) {
                    slots_[i] = check | (static_cast<std::uint64_t>(offset) << kOffsetShift) | rule;
                    break;
                }
                if ((s & kCheckMask) == check && keyAt(s, arena.data()) == key)
                    break;
            }
        }
    }

    // Brings the first slot for hash `h` towards the cache ahead of find().
    void prefetch(std::uint64_t h) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[home(h)]);
    }

    // The rule index for `key` (whose keyHash is `h`), or UINT32_MAX. `arena` is the same text
    // as at build(), at its current address.
    std::uint32_t find(std::string_view key, std::uint64_t h, const char* arena) const {
        if (slots_.empty() || key.empty() || key.size() > 255)
            return UINT32_MAX;
        const std::uint64_t check = checkOf(h, key.size());
        for (std::size_t i = home(h);; i = next(i)) {
            const std::uint64_t s = slots_[i];
            if (s == 0)
                return UINT32_MAX;
            if ((s & kCheckMask) == check && keyAt(s, arena) == key)
                return static_cast<std::uint32_t>(s & kMaxRule);
        }
    }

    // Whether some key has this many labels (64 and more count as one class). A host's suffix
    // with a label count no key has cannot match and needs no probe.
    bool hasKeysWithLabels(std::size_t labels) const {
        return (labelMask_ & labelBit(labels)) != 0;
    }

    bool empty() const { return slots_.empty(); }
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    // A slot: 8 bits of hash and the key's length (together the check), the key's offset in the
    // arena, the rule index. A key's length is at least 1, so an occupied slot is never 0, and
    // a probe reads the arena only when hash bits and length both agree.
    static constexpr int kOffsetShift = 20;
    static constexpr int kLengthShift = 48;
    static constexpr std::uint64_t kCheckMask = 0xffffull << kLengthShift;
    static std::uint64_t checkOf(std::uint64_t h, std::size_t length) {
        return (h & (0xffull << 56)) | (static_cast<std::uint64_t>(length) << kLengthShift);
    }
    static std::string_view keyAt(std::uint64_t slot, const char* arena) {
        return {arena + ((slot >> kOffsetShift) & (kMaxArena - 1)),
                static_cast<std::size_t>((slot >> kLengthShift) & 0xff)};
    }
    // The first slot for a hash: its low half scaled to the table size.
    std::size_t home(std::uint64_t h) const {
        return static_cast<std::size_t>(((h & 0xffffffffull) * slots_.size()) >> 32);
    }
    std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    static std::uint64_t labelBit(std::size_t labels) {
        return 1ull << (std::min<std::size_t>(labels, 64) - 1);
    }

    std::vector<std::uint64_t> slots_;
    std::uint64_t labelMask_ = 0;
};

}  // namespace clash
