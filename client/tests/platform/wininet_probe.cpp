// Windows check of the WinINet proxy code: sets the HTTP and HTTPS proxy, reads it back,
// clears it. Built with MinGW-w64 and run under Wine by the platform tests.
#include "app/platform/wininet_proxy.h"

#include <cstdio>

int wmain() {
    std::wstring error;
    wininet::ProxyState state;
    state.enabled = true;
    state.server = wininet::withProtocol(L"", L"http", L"127.0.0.1:7890");
    state.server = wininet::withProtocol(state.server, L"https", L"127.0.0.1:7890");
    state.bypass = L"<local>";
    if (!wininet::apply(state, error)) {
        std::fwprintf(stderr, L"set: %ls\n", error.c_str());
        return 1;
    }
    wininet::ProxyState stored;
    if (!wininet::query(stored, error) || !stored.enabled ||
        stored.server.find(L"127.0.0.1:7890") == std::wstring::npos) {
        std::fwprintf(stderr, L"read back: %ls (%ls)\n", stored.server.c_str(), error.c_str());
        return 2;
    }
    if (!wininet::apply(wininet::ProxyState{}, error) || !wininet::query(stored, error) ||
        stored.enabled) {
        std::fwprintf(stderr, L"clear: %ls\n", error.c_str());
        return 3;
    }
    if (wininet::withProtocol(L"http=a:1;ftp=b:2", L"http", L"c:3") != L"ftp=b:2;http=c:3" &&
        wininet::withProtocol(L"http=a:1;ftp=b:2", L"http", L"c:3") != L"http=c:3;ftp=b:2") {
        return 4;
    }
    std::fwprintf(stdout, L"ok\n");
    return 0;
}
