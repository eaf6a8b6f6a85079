/*
 * Keeps one listener for the mixed port and replaces it when the port or the allow-lan setting
 * changes. bind() starts a new listener first and swaps it in after it is listening; if the old
 * one holds the same port, it is stopped first and the start is tried again.
 */
#include "engine/mixed_port.h"

namespace clash {

MixedPort::MixedPort(EventLoops& loops, Tunnel& tunnel, InboundLimits limits)
    : loops_(loops), tunnel_(tunnel), limits_(limits) {}

MixedPort::~MixedPort() {
    close();
}

std::optional<std::string> MixedPort::listen(MixedInbound& in, int port, bool allowLan) const {
    const auto p = static_cast<std::uint16_t>(port);
    if (!allowLan)
        return in.start(asio::ip::address_v4::loopback(), p);
    // The IPv6 wildcard is tried first, and IPv4 alone is the fallback, for instance on a host
    // without IPv6.
    auto err = in.start(asio::ip::address_v6::any(), p);
    if (err)
        err = in.start(asio::ip::address_v4::any(), p);
    return err;
}

std::optional<std::string> MixedPort::bind(int port, bool allowLan) {
    auto fresh = std::make_unique<MixedInbound>(loops_, tunnel_, limits_);
    auto err = listen(*fresh, port, allowLan);
    if (err && inbound_ && inbound_->port() == port) {
        // Same port, other address: the old listener lets go first (stop() releases the port
        // at once), and comes back if the new address cannot be had either.
        inbound_->stop();
        inbound_.reset();
        fresh = std::make_unique<MixedInbound>(loops_, tunnel_, limits_);
        err = listen(*fresh, port, allowLan);
        if (err) {
            auto back = std::make_unique<MixedInbound>(loops_, tunnel_, limits_);
            const auto addr = allowLan_ ? asio::ip::address(asio::ip::address_v4::any())
                                        : asio::ip::address(asio::ip::address_v4::loopback());
            if (!back->start(addr, static_cast<std::uint16_t>(port)))
                inbound_ = std::move(back);
        }
    }
    if (err)
        return err;
    // The new listener is already accepting here, so stopping the old one leaves no gap.
    if (inbound_)
        inbound_->stop();
    inbound_ = std::move(fresh);
    // Changed on success alone: the restore path above reads it to learn the old address.
    allowLan_ = allowLan;
    return std::nullopt;
}

void MixedPort::close() {
    if (inbound_)
        inbound_->stop();
    inbound_.reset();
}

}  // namespace clash
