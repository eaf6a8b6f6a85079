// Windows check of the Run-key code behind the start at login: the value written, read back,
// replaced and removed in the current user's registry. Built with MinGW-w64 and run under Wine by
// the platform tests.
#include "app/platform/run_key.h"

#include <cstdio>

int wmain() {
    const std::wstring name = L"OrvaneProbe";
    const std::wstring first = L"\"C:\\Program Files\\Orvane\\orvane.exe\" --autostart";
    const std::wstring moved = L"\"D:\\Orvane\\orvane.exe\" --autostart";
    std::wstring error;
    std::wstring stored;
    if (!runkey::remove(name, error) || runkey::query(name, stored)) {
        std::fwprintf(stderr, L"not clean at start: %ls\n", error.c_str());
        return 1;
    }
    if (!runkey::set(name, first, error) || !runkey::query(name, stored) || stored != first) {
        std::fwprintf(stderr, L"set: %ls (read %ls)\n", error.c_str(), stored.c_str());
        return 2;
    }
    if (!runkey::set(name, moved, error) || !runkey::query(name, stored) || stored != moved) {
        std::fwprintf(stderr, L"replace: %ls (read %ls)\n", error.c_str(), stored.c_str());
        return 3;
    }
    if (!runkey::remove(name, error) || runkey::query(name, stored)) {
        std::fwprintf(stderr, L"remove: %ls\n", error.c_str());
        return 4;
    }
    // Removing what is not there is no failure.
    if (!runkey::remove(name, error)) {
        std::fwprintf(stderr, L"remove again: %ls\n", error.c_str());
        return 5;
    }
    std::fwprintf(stdout, L"ok\n");
    return 0;
}
