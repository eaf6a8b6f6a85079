// `dialer-proxy`: each proxy that names one reaches its server through that outbound. Resolved
// once the running configuration holds every proxy and group; a name that is unknown, or a
// dialer that leads back to the proxy (through groups, relays or other dialers), refuses the
// profile, since such a connection would dial itself without end.
#pragma once

namespace clash {

struct RunningConfig;

// Throws ConfigError naming the proxy.
void linkDialerProxies(RunningConfig& config);

}  // namespace clash
