// Proxy groups: outbounds that hand each connection to one of their members.
#pragma once

#include "config/profile.h"
#include "group/delay_book.h"
#include "group/selection.h"
#include "outbound/outbound.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace clash {

class GroupOutbound final : public Outbound {
public:
    // Members are owned by the running configuration, which outlives the group's use.
    GroupOutbound(const GroupSpec& spec, std::vector<Outbound*> members,
                  std::shared_ptr<const DelayBook> book);

    std::string_view typeName() const override;
    // Whether the member shown as the group's choice carries UDP.
    bool supportsUdp() const override;
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    // Hands the datagrams to the member `pick` chooses. A member without UDP refuses
    // (operation_not_supported) and is named in `chains`; there is no fallback to DIRECT.
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

    GroupKind kind() const { return spec_.kind; }
    const GroupSpec& spec() const { return spec_; }
    const std::vector<Outbound*>& members() const { return members_; }
    std::vector<std::string> memberNames() const;

    // The member a connection to `md` would take now.
    Outbound* pick(const Metadata& md) const;
    // The member shown as the group's choice.
    std::string now() const;

    // select groups only: false when `member` is not one of the members.
    bool select(const std::string& member);

    // Re-reads the members' delays after a health check (url-test keeps its choice within
    // the tolerance).
    void refresh();

    // Health-check bookkeeping for the engine's timer.
    std::optional<std::chrono::steady_clock::time_point> lastCheck() const;
    void setLastCheck(std::chrono::steady_clock::time_point t);
    // Connections and sessions the group has carried (or tried to) since it was built; a lazy
    // group is checked again only when this moved on since its last check.
    std::uint64_t uses() const { return uses_.load(std::memory_order_relaxed); }
    bool usedSinceLastCheck() const;

private:
    Delays delays() const;
    std::size_t roundRobinStart() const;

    GroupSpec spec_;
    std::vector<Outbound*> members_;
    std::shared_ptr<const DelayBook> book_;
    std::atomic<std::size_t> current_{0};
    mutable std::atomic<std::size_t> nextTurn_{0};  // round-robin
    std::atomic<std::uint64_t> uses_{0};
    mutable std::mutex checkMutex_;
    std::optional<std::chrono::steady_clock::time_point> lastCheck_;
    std::uint64_t usesAtCheck_ = 0;
};

}  // namespace clash
