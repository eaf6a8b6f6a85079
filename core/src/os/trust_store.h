// The certificate authorities that TLS to upstream servers and delay-test sites is checked
// against: the system's own. OpenSSL's default paths are that on Linux; on Windows they name a
// folder that normally does not exist, and the roots live in the system certificate store.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace clash::os {

// Adds the system's trusted roots to `context`. On failure `ec` is set and the store stays as it
// was (an empty store fails every verified handshake: nothing is trusted by mistake).
void useSystemTrust(boost::asio::ssl::context& context, boost::system::error_code& ec);

}  // namespace clash::os
