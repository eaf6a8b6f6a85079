// Runs one request through an ApiHandler on the test's own io_context and returns the reply,
// rethrowing what the handler threw.
#pragma once

#include "controller/api_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

namespace testing_support {

inline clash::controller::ApiResponse callHandler(clash::controller::ApiHandler& handler,
                                                  boost::asio::io_context& ioc, std::string method,
                                                  std::string target, std::string body = {}) {
    std::optional<clash::controller::ApiResponse> out;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc,
                          handler.handle({std::move(method), std::move(target), std::move(body)}),
                          [&](std::exception_ptr e, clash::controller::ApiResponse r) {
                              error = e;
                              out = std::move(r);
                          });
    ioc.restart();
    ioc.run();
    if (error)
        std::rethrow_exception(error);
    return *out;
}

}  // namespace testing_support
