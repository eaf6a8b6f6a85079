/*
 * Keeps raw DNS replies in memory and answers repeat queries from them until their lifetime runs
 * out. Storing and looking up derive the same key from the query, and both touch the entry map and
 * the insertion-order list only under one mutex. Each entry holds its position in that list, so
 * the two must change together.
 */
#include "dns/dns_cache.h"

#include "dns/dns_message.h"

namespace clash::dns {

namespace {

// The question as a key: name and type (class IN is the only one asked).
std::optional<std::string> keyOf(std::span<const std::uint8_t> query) {
    const auto q = parseQuery(query);
    if (!q || q->name.empty())
        return std::nullopt;
    return q->name + "/" + std::to_string(q->type);
}

}  // namespace

DnsCache::DnsCache(std::size_t capacity, Clock now) : capacity_(capacity), now_(std::move(now)) {
    if (!now_)
        now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::vector<std::uint8_t>> DnsCache::lookup(std::span<const std::uint8_t> query) {
    const auto key = keyOf(query);
    if (!key || query.size() < 2)
        return std::nullopt;
    std::vector<std::uint8_t> reply;
    std::uint32_t age = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(*key);
        if (it == entries_.end())
            return std::nullopt;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(now_() - it->second.stored).count();
        // Elapsed time is cut to whole seconds: with a ttl of 60, an entry is served at 59.9 s
        // (age 59) and dropped at 60.
        if (elapsed >= it->second.ttl) {
            order_.erase(it->second.order);
            entries_.erase(it);
            return std::nullopt;
        }
        reply = it->second.reply;
        age = static_cast<std::uint32_t>(elapsed);
    }
    // The ID is the query's first two bytes, high byte first (0x12, 0x34 gives 0x1234), because a
    // client matches replies by its own ID.
    const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
    auto out = withIdAndAge(reply, id, age);
    if (out.empty())
        return std::nullopt;
    return out;
}

void DnsCache::store(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
    const auto key = keyOf(query);
    const auto r = parseReply(reply);
    if (!key || !r || (r->rcode != 0 && r->rcode != 3))  // NOERROR and NXDOMAIN only
        return;
    const std::uint32_t ttl = std::min(r->anyRecord ? r->minTtl : kNegativeTtl, kMaxTtl);
    if (ttl == 0)
        return;
    std::lock_guard lock(mutex_);
    // Removing the old entry first keeps each key in the order list once and stops a refresh from
    // evicting another name.
    if (auto it = entries_.find(*key); it != entries_.end()) {
        order_.erase(it->second.order);
        entries_.erase(it);
    }
    // Evicts by age of storing, not by use, since lookups never reorder the list.
    while (entries_.size() >= capacity_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(*key);
    entries_[*key] = Entry{std::vector<std::uint8_t>(reply.begin(), reply.end()), now_(), ttl,
                           std::prev(order_.end())};
}

}  // namespace clash::dns
