// How the automatic groups choose a member, as pure functions of the members' latest delays
// (nullopt: never tested; 0: the last test failed).
#pragma once

#include "common/metadata.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace clash {

using Delays = std::vector<std::optional<int>>;

// url-test: the fastest member; the current one stays while it is within `tolerance` ms of
// the fastest. With no member alive, the current one stays.
std::size_t pickUrlTest(const Delays& delays, std::size_t current, int tolerance);

// fallback: the first member that is alive (untested counts as alive); the first one if none is.
std::size_t pickFallback(const Delays& delays);

// Jump consistent hash: adding a bucket moves only about 1/n of the keys.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets);

// load-balance: the member for `key`, skipping dead members with a stable rehash.
std::size_t pickLoadBalance(std::uint64_t key, const Delays& delays);

// load-balance, round-robin: the first member alive from `start` on (wrapping round), or
// `start` itself when none is.
std::size_t pickRoundRobin(const Delays& delays, std::size_t start);

// The key by which load-balance spreads destinations: the registrable part of a name
// ("a.b.example.com" and "example.com" share one), or the address.
std::uint64_t balanceKey(const Destination& d);

// Whether a group with this interval is due for its next health check.
bool healthCheckDue(std::optional<std::chrono::steady_clock::time_point> last,
                    std::chrono::steady_clock::time_point now, std::chrono::seconds interval);

}  // namespace clash
