// The controller's WebSocket streams (/traffic, /connections, /logs) after the upgrade. Once
// upgraded, a subscriber is governed by WebSocket rules, not HTTP ones: no idle time-out, but
// a ping at a fixed interval, and a close frame for a peer that answers none or that stops
// reading until its capped queue is full.
#pragma once

#include "controller/controller.h"
#include "engine/engine_api.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace clash::controller {

// Lets the controller reach a session: `close` is set and cleared by the session on its
// strand and only ever called there.
struct SessionLink {
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    // While the session waits for a request head (nothing is lost by closing it): when it
    // began waiting, in steady-clock ticks; 0 while it is busy or streaming.
    std::atomic<std::int64_t> waitingSince{0};
};

// The Server field of every controller answer, upgrades included.
inline constexpr std::string_view kServerName = "orvane-core";

enum class StreamKind { Traffic, Connections, Logs };

struct StreamRoute {
    StreamKind kind = StreamKind::Traffic;
    LogLevel level = LogLevel::Info;
};

// Which stream an upgrade asks for, or a status and message for a 400/404.
std::variant<StreamRoute, std::pair<int, std::string>> routeStream(std::string_view target);

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts the upgrade and serves the stream until the peer leaves, is closed for not answering
// or not reading, or `link->close` is called (the controller stopping). Runs on the session's
// strand.
boost::asio::awaitable<void> serveStream(boost::beast::tcp_stream stream, UpgradeRequest request,
                                         StreamRoute route, std::shared_ptr<EngineApi> engine,
                                         ControllerLimits limits,
                                         std::shared_ptr<SessionLink> link);

}  // namespace clash::controller
