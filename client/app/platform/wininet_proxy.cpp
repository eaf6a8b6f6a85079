/*
 * Reads and writes the proxy settings of the current user's LAN connection through WinINet's
 * per-connection options. apply stores the flags, server list and bypass list in one call, sends
 * the change notifications, then uses query to read the result back and compare it with what was
 * asked. withProtocol only edits text and touches no setting. Failures come back as false with a
 * text, and nothing is remembered between calls.
 */
#include "wininet_proxy.h"

#ifdef _WIN32

#include <windows.h>
#include <wininet.h>

#include <vector>

namespace wininet {
namespace {

// Call it directly after the failing API call, because another Win32 call may replace the thread's
// last error code.
std::wstring lastError(const wchar_t* what) {
    return std::wstring(what) + L" failed with error " + std::to_wstring(GetLastError());
}

// Every "proto=address" of `wanted` has its address in `stored`. Windows keeps the list as
// written; Wine keeps a single address, so the exact text cannot be compared.
bool holdsEveryAddress(const std::wstring& stored, const std::wstring& wanted) {
    size_t start = 0;
    while (start < wanted.size()) {
        size_t end = wanted.find(L';', start);
        if (end == std::wstring::npos) {
            end = wanted.size();
        }
        const std::wstring entry = wanted.substr(start, end - start);
        const size_t equals = entry.find(L'=');
        const std::wstring address =
            equals == std::wstring::npos ? entry : entry.substr(equals + 1);
        if (!address.empty() && stored.find(address) == std::wstring::npos) {
            return false;
        }
        // After the last entry `end` is the text's size, so `start` passes it and the loop ends.
        start = end + 1;
    }
    return true;
}

}  // namespace

// On failure `state` is left as the caller passed it.
bool query(ProxyState& state, std::wstring& error) {
    INTERNET_PER_CONN_OPTIONW options[3] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;  // the LAN connection
    list.dwOptionCount = 3;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        error = lastError(L"InternetQueryOption");
        return false;
    }
    // The flags are a bit set in which the direct flag may be present too, so only the proxy bit
    // is tested.
    state.enabled = (options[0].Value.dwValue & PROXY_TYPE_PROXY) != 0;
    // WinINet gives a null pointer for a text that is not set, and a std::wstring must not be
    // built from null.
    state.server = options[1].Value.pszValue != nullptr ? options[1].Value.pszValue : L"";
    state.bypass = options[2].Value.pszValue != nullptr ? options[2].Value.pszValue : L"";
    // WinINet allocates these texts and the caller owns them. They are freed only after the copies
    // above were taken.
    if (options[1].Value.pszValue != nullptr) {
        GlobalFree(options[1].Value.pszValue);
    }
    if (options[2].Value.pszValue != nullptr) {
        GlobalFree(options[2].Value.pszValue);
    }
    return true;
}

bool apply(const ProxyState& state, std::wstring& error) {
    // The option structure takes non-const pointers to terminated text, hence these writable
    // copies. They must stay alive until InternetSetOptionW returns.
    std::vector<wchar_t> server(state.server.begin(), state.server.end());
    server.push_back(L'\0');
    std::vector<wchar_t> bypass(state.bypass.begin(), state.bypass.end());
    bypass.push_back(L'\0');

    INTERNET_PER_CONN_OPTIONW options[3] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    // Direct access is always flagged: 1 | 2 = 3 with the proxy on, 1 alone with it off. The
    // server and bypass texts are written in both cases.
    options[0].Value.dwValue = PROXY_TYPE_DIRECT | (state.enabled ? PROXY_TYPE_PROXY : 0);
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = 3;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
        error = lastError(L"InternetSetOption");
        return false;
    }
    // Running programs re-read the settings on these notifications. REFRESH may fail where no
    // program listens (it does under Wine); SETTINGS_CHANGED must work.
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0)) {
        error = lastError(L"InternetSetOption(SETTINGS_CHANGED)");
        return false;
    }
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);

    ProxyState stored;
    if (!query(stored, error)) {
        return false;
    }
    // The server list is compared only when the proxy is on, and the bypass list is not compared.
    if (stored.enabled != state.enabled ||
        (state.enabled && !holdsEveryAddress(stored.server, state.server))) {
        error = L"The proxy setting did not keep the value that was written (stored: " +
                std::wstring(stored.enabled ? L"on " : L"off ") + stored.server + L")";
        return false;
    }
    return true;
}

// "http=a:1;https=b:2" with "https" and "c:3" becomes "http=a:1;https=c:3". An empty list, or a
// plain "a:1", becomes "https=c:3".
std::wstring withProtocol(const std::wstring& server, const std::wstring& protocol,
                          const std::wstring& address) {
    std::wstring result;
    bool replaced = false;
    size_t start = 0;
    while (start <= server.size()) {
        size_t end = server.find(L';', start);
        if (end == std::wstring::npos) {
            end = server.size();
        }
        std::wstring entry = server.substr(start, end - start);
        if (!entry.empty()) {
            const size_t equals = entry.find(L'=');
            // An entry without "=" applies to every protocol; it is replaced by per-protocol
            // entries.
            if (equals != std::wstring::npos) {
                // The name must match exactly, including case. If the protocol is listed twice,
                // both entries get the new address.
                if (entry.substr(0, equals) == protocol) {
                    entry = protocol + L"=" + address;
                    replaced = true;
                }
                if (!result.empty()) {
                    result += L";";
                }
                result += entry;
            }
        }
        start = end + 1;
    }
    if (!replaced) {
        if (!result.empty()) {
            result += L";";
        }
        result += protocol + L"=" + address;
    }
    return result;
}

}  // namespace wininet

#endif
