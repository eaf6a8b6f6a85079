#include "outbound/unsupported.h"

#include <map>
#include <memory>
#include <mutex>

namespace clash {

namespace {

// Boost's category has a protected non-virtual destructor by design; these are never deleted
// through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class UnsupportedTypeCategory final : public boost::system::error_category {
public:
    explicit UnsupportedTypeCategory(std::string text) : text_(std::move(text)) {}
    const char* name() const noexcept override { return "unsupported proxy type"; }
    std::string message(int) const override { return text_; }

private:
    std::string text_;
};
#pragma GCC diagnostic pop

std::string reasonFor(std::string_view type) {
    return "type '" + std::string(type) + "' is not supported";
}

// One category per written type, never freed. Types come from profiles, so their number is
// capped; past the cap the message no longer names the type.
const boost::system::error_category& categoryFor(std::string_view type) {
    constexpr std::size_t kMaxTypes = 256;
    static std::mutex mutex;
    static auto* categories =
        new std::map<std::string, std::unique_ptr<UnsupportedTypeCategory>, std::less<>>();
    static auto* other = new UnsupportedTypeCategory("this proxy type is not supported");
    std::lock_guard lock(mutex);
    if (auto it = categories->find(type); it != categories->end())
        return *it->second;
    if (categories->size() >= kMaxTypes)
        return *other;
    auto& slot = (*categories)[std::string(type)];
    slot = std::make_unique<UnsupportedTypeCategory>(reasonFor(type));
    return *slot;
}

// The names Clash-compatible dashboards know these kinds by.
std::string shownTypeFor(const std::string& type) {
    static const std::map<std::string, std::string, std::less<>> kNames = {
        {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},
        {"snell", "Snell"},       {"socks5", "Socks5"},
        {"http", "Http"},         {"vmess", "Vmess"},
        {"vless", "Vless"},       {"trojan", "Trojan"},
        {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
        {"tuic", "Tuic"},         {"wireguard", "WireGuard"},
        {"ssh", "Ssh"},           {"mieru", "Mieru"},
        {"anytls", "AnyTLS"},     {"relay", "Relay"},
    };
    if (auto it = kNames.find(type); it != kNames.end())
        return it->second;
    return type;
}

}  // namespace

UnsupportedOutbound::UnsupportedOutbound(std::string name, std::string type)
    : Outbound(std::move(name)),
      type_(std::move(type)),
      shownType_(shownTypeFor(type_)),
      error_(unsupportedTypeError(type_)) {}

std::string UnsupportedOutbound::reason() const {
    return reasonFor(type_);
}

asio::awaitable<std::unique_ptr<ProxyStream>> UnsupportedOutbound::dialTcp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    chains.push_back(name());
    ec = error_;
    co_return nullptr;
}

asio::awaitable<std::unique_ptr<PacketConn>> UnsupportedOutbound::listenUdp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    chains.push_back(name());
    ec = error_;
    co_return nullptr;
}

error_code unsupportedTypeError(std::string_view type) {
    return {1, categoryFor(type)};
}

}  // namespace clash
