#include "outbound/direct.h"

#include "outbound/tcp_stream.h"

namespace clash {

asio::awaitable<std::unique_ptr<ProxyStream>> DirectOutbound::dialTcp(const Metadata& md,
                                                                       std::vector<std::string>& chains,
                                                                       error_code& ec) {
    auto socket = co_await dialTcpSocket(md.destination, md.resolvedIp, timeout_, ec);
    if (ec) co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<std::unique_ptr<ProxyStream>> RejectOutbound::dialTcp(const Metadata&, std::vector<std::string>& chains,
                                                                      error_code& ec) {
    chains.push_back(name());
    ec = asio::error::connection_refused;
    co_return nullptr;
}

}  // namespace clash
