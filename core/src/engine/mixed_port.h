// The engine's mixed port as a setting: bound on loopback or on every address (allow-lan), and
// moved to another port or address without a gap when it can be, keeping the old listener when
// the new one cannot be bound.
#pragma once

#include "inbound/mixed_inbound.h"

#include <memory>
#include <optional>
#include <string>

namespace clash {

class MixedPort {
public:
    MixedPort(EventLoops& loops, Tunnel& tunnel, InboundLimits limits);
    ~MixedPort();
    MixedPort(const MixedPort&) = delete;
    MixedPort& operator=(const MixedPort&) = delete;

    // Listens on `port` (0: the system picks one); an error message when it cannot, with the
    // previous listener, if any, still serving.
    std::optional<std::string> bind(int port, bool allowLan);
    void close();
    bool listening() const { return inbound_ != nullptr; }
    int port() const { return inbound_ ? inbound_->port() : 0; }

private:
    std::optional<std::string> listen(MixedInbound& in, int port, bool allowLan) const;

    EventLoops& loops_;
    Tunnel& tunnel_;
    InboundLimits limits_;
    std::unique_ptr<MixedInbound> inbound_;
    bool allowLan_ = false;
};

}  // namespace clash
