// Open-file descriptors: a proxy holds two per connection, and the common default soft limit
// of 1,024 would cap it at a few hundred tunnels. The soft limit is raised to the hard one at
// start; when descriptors run out anyway, a listener refuses what waits in its backlog
// cleanly instead of leaving clients hanging or spinning.
//
// Refusing takes a descriptor too (the kernel offers no way to reset a waiting connection
// without accepting it), so the last few slots below the soft limit are the listeners' own:
// whatever the core opens for itself (an upstream socket, a splice pipe, a UDP socket) and
// finds numbered there is closed again at once, and its operation fails as out of descriptors.
// Numbers are handed out lowest first, so such a number means the table is nearly full; only
// refusals, which close at once, hold those slots, and no other thread can keep a listener from
// refusing. A connection accepted into one of them is the refusal.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace clash::os {

struct FileLimit {
    std::uint64_t before = 0;  // the soft limit the process started with
    std::uint64_t now = 0;     // the soft limit after raising it
};

// Raises the soft limit to the hard limit once per process (later calls report the first
// result) and reserves one descriptor for refusing connections. Zeroes where not supported.
FileLimit raiseFileLimit();

// Whether descriptor `fd` is one of the listeners' slots at the top of the table.
bool inListenerSlots(int fd);

// For a connection just accepted as `fd`: true (and counted as refused) when it took one of
// the listeners' slots; the caller closes it at once.
bool refuseAccepted(int fd);

// For a descriptor just opened for the core's own use: when it took one of the listeners'
// slots, sets `ec` to out of descriptors and returns true; the caller closes it and gives up.
bool takesListenerSlot(int fd, boost::system::error_code& ec);

// For an accept that failed because descriptors ran out anyway (something outside the core's
// own sockets and pipes filled the listeners' slots): takes one waiting connection off
// `listener` with the reserved descriptor and closes it at once, then reserves again. False
// when there was nothing to refuse or no descriptor could be freed; the caller backs off.
bool refuseWaitingConnection(int listener);

// Connections refused that way since the process started.
std::uint64_t refusedConnections();

// Whether an accept error means the process or the system is out of descriptors.
bool isOutOfDescriptors(int errorValue);

}  // namespace clash::os
