/*
 * Turns the members' latest delays into the index of one member. Nothing is stored here: the
 * current index, the turn or the key comes from the caller. An untested member counts as alive
 * except in pickUrlTest, which needs a measured delay to compare. With no member alive an index
 * still comes back, so the connection is tried anyway.
 */
#include "group/selection.h"

#include "rules/domain_table.h"

namespace clash {

namespace {
bool alive(const std::optional<int>& d) {
    return !d || *d > 0;
}
}  // namespace

std::size_t pickUrlTest(const Delays& delays, std::size_t current, int tolerance) {
    std::optional<std::size_t> fastest;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (!delays[i] || *delays[i] <= 0)
            continue;
        if (!fastest || *delays[i] < *delays[*fastest])
            fastest = i;
    }
    if (!fastest)
        return current < delays.size() ? current : 0;
    // With delays 100 and 130 and current at 1, a tolerance of 50 keeps 1 (130 <= 150), while 20
    // moves to 0.
    if (current < delays.size() && delays[current] && *delays[current] > 0 &&
        *delays[current] <= *delays[*fastest] + tolerance)
        return current;
    return *fastest;
}

std::size_t pickFallback(const Delays& delays) {
    for (std::size_t i = 0; i < delays.size(); ++i)
        if (alive(delays[i]))
            return i;
    return 0;
}

std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets) {
    std::int64_t b = -1, j = 0;
    while (j < buckets) {
        b = j;
        key = key * 2862933555777941757ULL + 1;
        // The divisor is at most 2^31, so j ends up at least b + 1 and the loop finishes. buckets
        // must be positive, or the result is -1.
        j = static_cast<std::int64_t>(
            static_cast<double>(b + 1) *
            (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
    }
    return static_cast<std::int32_t>(b);
}

std::size_t pickLoadBalance(std::uint64_t key, const Delays& delays) {
    if (delays.empty())
        return 0;
    const auto n = static_cast<std::int32_t>(delays.size());
    std::uint64_t k = key;
    for (std::int32_t attempt = 0; attempt < n; ++attempt) {
        const auto i = static_cast<std::size_t>(jumpHash(k, n));
        if (alive(delays[i]))
            return i;
        // Fixed arithmetic, so a key retries in the same sequence each time. It may hit one index
        // twice, hence the plain scan after the loop.
        k = k * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
    }
    for (std::size_t i = 0; i < delays.size(); ++i)
        if (alive(delays[i]))
            return i;
    return static_cast<std::size_t>(jumpHash(key, n));
}

std::size_t pickRoundRobin(const Delays& delays, std::size_t start) {
    if (delays.empty())
        return 0;
    start %= delays.size();
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const std::size_t at = (start + i) % delays.size();
        if (alive(delays[at]))
            return at;
    }
    return start;
}

std::uint64_t balanceKey(const Destination& d) {
    if (!d.isDomain())
        return DomainTable::hash(d.ip.to_string());
    std::string_view h = d.host;
    // Keep the last two labels.
    const auto last = h.rfind('.');
    // "a.b.example.com" is cut after its second dot to "example.com"; a name with fewer than two
    // dots is hashed whole.
    if (last != std::string_view::npos && last > 0) {
        const auto prev = h.rfind('.', last - 1);
        if (prev != std::string_view::npos)
            h.remove_prefix(prev + 1);
    }
    return DomainTable::hash(h);
}

bool healthCheckDue(std::optional<std::chrono::steady_clock::time_point> last,
                    std::chrono::steady_clock::time_point now, std::chrono::seconds interval) {
    // An interval of zero or less turns periodic checks off, even for a group never checked.
    if (interval.count() <= 0)
        return false;
    return !last || now - *last >= interval;
}

}  // namespace clash
