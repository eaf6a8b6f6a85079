// SOCKS5 UDP ASSOCIATE (RFC 1928) on the mixed port: a relay socket per association, bound on
// the address the mixed port listens on, that takes datagrams only from the client and hands
// each to the UDP relay (a session per destination). The association lasts as long as its TCP
// control connection.
#pragma once

#include "inbound/mixed_inbound.h"
#include "outbound/tcp_stream.h"

namespace clash {

// Answers the request on `control` (success with the relay's address, or a failure code) and
// serves the association until the control connection ends. `requested` is DST.ADDR/DST.PORT
// of the request: when non-zero, datagrams must come from that address and port.
asio::awaitable<void> serveUdpAssociate(Tunnel& tunnel, const InboundLimits& limits,
                                        TcpStream& control, const asio::ip::address& listenAddress,
                                        const Destination& requested);

}  // namespace clash
