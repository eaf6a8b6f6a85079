// Open-file descriptors: a proxy holds two per connection, and the common default soft limit
// of 1,024 would cap it at a few hundred tunnels. The soft limit is raised to the hard one at
// start; when descriptors run out anyway, a listener refuses what waits in its backlog
// cleanly (through one reserved descriptor) instead of leaving clients hanging or spinning.
#pragma once

#include <cstdint>

namespace clash::os {

struct FileLimit {
    std::uint64_t before = 0;  // the soft limit the process started with
    std::uint64_t now = 0;     // the soft limit after raising it
};

// Raises the soft limit to the hard limit once per process (later calls report the first
// result) and reserves one descriptor for refusing connections. Zeroes where not supported.
FileLimit raiseFileLimit();

// For an accept that failed because descriptors ran out: takes one waiting connection off
// `listener` with the reserved descriptor and closes it at once, then reserves again. False
// when there was nothing to refuse or no descriptor could be freed; the caller backs off.
bool refuseWaitingConnection(int listener);

// Connections refused that way since the process started.
std::uint64_t refusedConnections();

// Whether an accept error means the process or the system is out of descriptors.
bool isOutOfDescriptors(int errorValue);

}  // namespace clash::os
