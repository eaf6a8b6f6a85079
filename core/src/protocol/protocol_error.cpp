#include "protocol/protocol_error.h"

#include <string>

namespace clash::protocol {

namespace {
// Boost's category base has a protected non-virtual destructor; we never delete through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "proxy protocol"; }
    std::string message(int ev) const override {
        switch (static_cast<ProtocolError>(ev)) {
            case ProtocolError::BadReply:
                return "the proxy server broke the protocol";
            case ProtocolError::AuthFailed:
                return "the proxy server refused the credentials";
            case ProtocolError::Refused:
                return "the proxy server refused the request";
            case ProtocolError::Corrupt:
                return "the encrypted stream from the proxy server is corrupt";
            case ProtocolError::Timeout:
                return "the proxy server did not answer in time";
            case ProtocolError::AddressTooLong:
                return "the destination name is too long";
            case ProtocolError::PacketTooLarge:
                return "the datagram is too large";
            case ProtocolError::NoResponse:
                return "the proxy server closed the connection without answering (wrong uuid, "
                       "password or alterId?)";
        }
        return "unknown proxy protocol error";
    }
};
#pragma GCC diagnostic pop
}  // namespace

const boost::system::error_category& protocolCategory() {
    // One shared object, since error codes are equal only if their categories match. It is created
    // on first use.
    static const Category category;
    return category;
}

}  // namespace clash::protocol
