// The current user's Internet proxy through WinINet, in plain Win32 (no Qt), so that it can be
// built and checked on its own. Callers pass and get UTF-16 text.
#pragma once

#ifdef _WIN32

#include <string>

namespace wininet {

struct ProxyState {
    bool enabled = false;  // PROXY_TYPE_PROXY is set
    std::wstring server;   // "http=host:port;https=host:port"
    std::wstring bypass;
};

// Reads the LAN connection's proxy settings. Returns false and fills `error` on failure.
bool query(ProxyState& state, std::wstring& error);
// Writes the settings and tells running programs that they changed. Returns false and fills
// `error` on failure (including a value that does not read back as written).
bool apply(const ProxyState& state, std::wstring& error);

// Rewrites one protocol entry of a "proto=host:port;..." list, keeping the others.
std::wstring withProtocol(const std::wstring& server, const std::wstring& protocol,
                          const std::wstring& address);

}  // namespace wininet

#endif
