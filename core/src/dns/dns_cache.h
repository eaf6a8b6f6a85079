// Answers of the upstream servers kept for their time to live: a repeated question is answered
// at once, with the record TTLs counted down and the asker's id. Negative answers (no such name,
// no records) are kept for a short while; failures not at all. Bounded; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash::dns {

class DnsCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit DnsCache(std::size_t capacity = 4096, Clock now = nullptr);

    // The kept reply to `query`, ready to send; nullopt when there is none (or it expired).
    std::optional<std::vector<std::uint8_t>> lookup(std::span<const std::uint8_t> query);
    // Keeps `reply` to `query` for its smallest record TTL (capped).
    void store(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

    static constexpr std::uint32_t kNegativeTtl = 30;  // seconds
    static constexpr std::uint32_t kMaxTtl = 3600;

private:
    struct Entry {
        std::vector<std::uint8_t> reply;
        std::chrono::steady_clock::time_point stored;
        std::uint32_t ttl = 0;
        std::list<std::string>::iterator order;
    };
    std::size_t capacity_;
    Clock now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // oldest first
};

}  // namespace clash::dns
