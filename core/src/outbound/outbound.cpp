/*
 * Supplies the datagram default for outbounds that carry only streams: a null connection with `ec`
 * set and `chains` untouched.
 */
#include "outbound/outbound.h"

namespace clash {

asio::awaitable<std::unique_ptr<PacketConn>> Outbound::listenUdp(const Metadata&,
                                                                 std::vector<std::string>&,
                                                                 error_code& ec) {
    ec = asio::error::operation_not_supported;
    co_return nullptr;
}

}  // namespace clash
