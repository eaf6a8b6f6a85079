#include "protocol/proxy_outbound.h"

#include "outbound/tcp_stream.h"

namespace clash::protocol {

ProxyOutbound::ProxyOutbound(std::string name, ServerAddress server)
    : Outbound(std::move(name)), server_(std::move(server)) {}

asio::awaitable<std::unique_ptr<ProxyStream>> ProxyOutbound::dialServer(
    std::vector<std::string>& chains, error_code& ec) const {
    ec = {};
    if (via_) {
        Metadata md;
        md.destination = server_.destination();
        co_return co_await via_->dialTcp(md, chains, ec);
    }
    tcp::socket socket = co_await connectTcp(server_, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<std::unique_ptr<PacketConn>> ProxyOutbound::openUdp(std::unique_ptr<ProxyStream>,
                                                                    const Metadata&,
                                                                    error_code& ec) {
    ec = asio::error::operation_not_supported;
    co_return nullptr;
}

asio::awaitable<std::unique_ptr<ProxyStream>> ProxyOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    std::vector<std::string> carriers;
    auto base = co_await dialServer(carriers, ec);
    if (ec || !base)
        co_return nullptr;
    auto stream = co_await openTcp(std::move(base), md, ec);
    if (ec || !stream)
        co_return nullptr;
    chains.push_back(name());
    chains.insert(chains.end(), carriers.begin(), carriers.end());
    co_return stream;
}

asio::awaitable<std::unique_ptr<PacketConn>> ProxyOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!supportsUdp()) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    std::vector<std::string> carriers;
    auto base = co_await dialServer(carriers, ec);
    if (ec || !base)
        co_return nullptr;
    auto conn = co_await openUdp(std::move(base), md, ec);
    if (ec || !conn)
        co_return nullptr;
    chains.push_back(name());
    chains.insert(chains.end(), carriers.begin(), carriers.end());
    co_return conn;
}

}  // namespace clash::protocol
