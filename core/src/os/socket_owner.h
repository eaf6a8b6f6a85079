// Which program of this machine owns a socket, found by the socket's addresses, and where that
// program's executable lives: what process rules and the connection listing show. Linux asks
// the kernel's socket diagnostics (sock_diag netlink) for the socket's inode and owner, then
// finds the process holding that inode under /proc; Windows reads the IP Helper's tables of
// connections with their owning process and asks for the process's image name.
//
// Every call blocks for a bounded while (a netlink round trip, a bounded walk of /proc, a table
// copy): callers run it off the engine's threads.
#pragma once

#include "common/metadata.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clash::os {

// One socket of a program on this machine, named from the program's side: `local` is the
// program's own address and port, `remote` the address and port it is connected (or sends) to.
struct SocketQuery {
    Network network = Network::Tcp;
    boost::asio::ip::address localIp;
    std::uint16_t localPort = 0;
    boost::asio::ip::address remoteIp;
    std::uint16_t remotePort = 0;
};

class SocketOwners {
public:
    virtual ~SocketOwners() = default;
    // The owning process id of each query's socket, in order; 0 where none was found.
    virtual std::vector<std::uint32_t> owners(std::span<const SocketQuery> queries) = 0;
    // The executable of a running process; both texts empty when it cannot be told.
    virtual ProcessInfo image(std::uint32_t pid) = 0;
};

// The system's own lookups; on a system without them every query finds nothing.
std::unique_ptr<SocketOwners> makeSystemSocketOwners();

// Whether a PROCESS-NAME payload names the program `name`. Windows compares file names in any
// case and lets the payload leave out ".exe"; Linux compares them exactly.
bool processNameMatches(std::string_view payload, std::string_view name);
// Whether a PROCESS-PATH payload is the executable `path` (any case on Windows, exact on Linux).
bool processPathMatches(std::string_view payload, std::string_view path);

// The file name of a path of this system's form ('/' on Linux, '\' or '/' on Windows).
std::string_view fileNameOf(std::string_view path);

}  // namespace clash::os
