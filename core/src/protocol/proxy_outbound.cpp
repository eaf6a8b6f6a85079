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

template <class Result, class Open>
asio::awaitable<Result> ProxyOutbound::throughServer(std::vector<std::string>& chains,
                                                     error_code& ec, Open open) {
    std::vector<std::string> carriers;
    auto base = co_await dialServer(carriers, ec);
    if (ec || !base)
        co_return nullptr;
    Result result = co_await open(std::move(base));
    if (ec || !result)
        co_return nullptr;
    chains.push_back(name());
    chains.insert(chains.end(), carriers.begin(), carriers.end());
    co_return result;
}

asio::awaitable<std::unique_ptr<ProxyStream>> ProxyOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    co_return co_await throughServer<std::unique_ptr<ProxyStream>>(
        chains, ec,
        [&](std::unique_ptr<ProxyStream> base) { return openTcp(std::move(base), md, ec); });
}

asio::awaitable<std::unique_ptr<PacketConn>> ProxyOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!supportsUdp()) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    co_return co_await throughServer<std::unique_ptr<PacketConn>>(
        chains, ec,
        [&](std::unique_ptr<ProxyStream> base) { return openUdp(std::move(base), md, ec); });
}

}  // namespace clash::protocol
