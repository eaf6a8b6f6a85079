/*
 * Hands each TCP dial or UDP session to one member. dialTcp and listenUdp count the use, ask pick
 * for a member and append the group's name after whatever the member put in chains, so nested
 * groups read from the inside out. Select and url-test groups answer from the stored index
 * current_, which select and refresh move; fallback and load-balance groups work out their choice
 * from the members' delays at each call. The index and counters are atomic because connections
 * read them while they change; checkMutex_ guards the health-check fields.
 */
#include "group/group.h"

#include "group/selection.h"

namespace clash {

GroupOutbound::GroupOutbound(const GroupSpec& spec, std::vector<Outbound*> members,
                             std::shared_ptr<const DelayBook> book)
    : Outbound(spec.name), spec_(spec), members_(std::move(members)), book_(std::move(book)) {
    // The members live on as pointers in members_, so the copied name list is dropped and
    // spec().members is empty on a built group.
    spec_.members.clear();
    // The book may already hold delays for these names, so a url-test group can start from them
    // instead of staying at index 0 until a check.
    refresh();
}

std::string_view GroupOutbound::typeName() const {
    switch (spec_.kind) {
        case GroupKind::Select:
            return "Selector";
        case GroupKind::UrlTest:
            return "URLTest";
        case GroupKind::Fallback:
            return "Fallback";
        case GroupKind::LoadBalance:
            return "LoadBalance";
    }
    return "Selector";
}

std::vector<std::string> GroupOutbound::memberNames() const {
    std::vector<std::string> out;
    out.reserve(members_.size());
    for (const Outbound* m : members_)
        out.push_back(m->name());
    return out;
}

Delays GroupOutbound::delays() const {
    Delays d;
    d.reserve(members_.size());
    for (const Outbound* m : members_) {
        // One slot per member, in member order, so an index chosen from this vector is valid in
        // members_. Without a book every member counts as untested.
        if (!book_)
            d.push_back(std::nullopt);
        else if (spec_.url.empty())
            d.push_back(book_->last(m->name()));
        else
            d.push_back(book_->last(m->name(), spec_.url));
    }
    return d;
}

std::size_t GroupOutbound::roundRobinStart() const {
    // Reads the turn without advancing it, so showing the choice uses up no turn. Members must not
    // be empty here, or the modulo would divide by zero; now checks that first.
    return nextTurn_.load(std::memory_order_relaxed) % members_.size();
}

Outbound* GroupOutbound::pick(const Metadata& md) const {
    if (members_.empty())
        return nullptr;
    switch (spec_.kind) {
        case GroupKind::Select:
        case GroupKind::UrlTest:
            return members_[std::min(current_.load(std::memory_order_relaxed),
                                     members_.size() - 1)];
        case GroupKind::Fallback:
            return members_[pickFallback(delays())];
        case GroupKind::LoadBalance:
            if (spec_.strategy == BalanceStrategy::RoundRobin) {
                // fetch_add gives each connection its own turn, even when several arrive at once.
                // With 3 members, turn 4 starts at index 1, and if that member is dead, index 2 is
                // tried next.
                const std::size_t turn = nextTurn_.fetch_add(1, std::memory_order_relaxed);
                return members_[pickRoundRobin(delays(), turn % members_.size())];
            }
            return members_[pickLoadBalance(balanceKey(md.destination), delays())];
    }
    return nullptr;
}

std::string GroupOutbound::now() const {
    if (members_.empty())
        return {};
    if (spec_.kind == GroupKind::LoadBalance && spec_.strategy == BalanceStrategy::RoundRobin)
        return members_[pickRoundRobin(delays(), roundRobinStart())]->name();
    // There is no destination to hash here, so a load-balance group that goes by key shows its
    // first live member.
    if (spec_.kind == GroupKind::LoadBalance || spec_.kind == GroupKind::Fallback)
        return members_[pickFallback(delays())]->name();
    return members_[std::min(current_.load(), members_.size() - 1)]->name();
}

bool GroupOutbound::select(const std::string& member) {
    if (spec_.kind != GroupKind::Select)
        return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->name() == member) {
            current_.store(i);
            return true;
        }
    }
    return false;
}

void GroupOutbound::refresh() {
    if (spec_.kind == GroupKind::UrlTest)
        current_.store(pickUrlTest(delays(), current_.load(), spec_.tolerance));
}

std::optional<std::chrono::steady_clock::time_point> GroupOutbound::lastCheck() const {
    std::lock_guard lock(checkMutex_);
    return lastCheck_;
}

void GroupOutbound::setLastCheck(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(checkMutex_);
    lastCheck_ = t;
    // Stored under the same lock as the time, so usedSinceLastCheck compares with the count that
    // belongs to that check.
    usesAtCheck_ = uses();
}

bool GroupOutbound::usedSinceLastCheck() const {
    std::lock_guard lock(checkMutex_);
    return uses() != usesAtCheck_;
}

asio::awaitable<std::unique_ptr<ProxyStream>> GroupOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    // Counted before the pick, so an attempt that fails still marks the group as used.
    uses_.fetch_add(1, std::memory_order_relaxed);
    Outbound* member = pick(md);
    if (member == nullptr) {
        ec = asio::error::host_unreachable;
        co_return nullptr;
    }
    auto stream = co_await member->dialTcp(md, chains, ec);
    chains.push_back(name());
    co_return stream;
}

bool GroupOutbound::supportsUdp() const {
    if (members_.empty())
        return false;
    const std::string chosen = now();
    for (const Outbound* m : members_)
        if (m->name() == chosen)
            return m->supportsUdp();
    return false;
}

asio::awaitable<std::unique_ptr<PacketConn>> GroupOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    uses_.fetch_add(1, std::memory_order_relaxed);
    Outbound* member = pick(md);
    if (member == nullptr) {
        ec = asio::error::host_unreachable;
        co_return nullptr;
    }
    const std::size_t before = chains.size();
    auto conn = co_await member->listenUdp(md, chains, ec);
    // An adapter that refuses names nothing; the log line should still say who refused.
    if (!conn && chains.size() == before)
        chains.push_back(member->name());
    chains.push_back(name());
    co_return conn;
}

}  // namespace clash
