#include "app/platform/run_key.h"

#ifdef _WIN32

#include <windows.h>

#include <vector>

namespace runkey {

namespace {

const wchar_t* const kRunPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring failure(const wchar_t* what, LONG code) {
    return std::wstring(what) + L" failed: " + std::to_wstring(code);
}

}  // namespace

bool set(const std::wstring& name, const std::wstring& command, std::wstring& error) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        error = failure(L"RegCreateKeyEx", rc);
        return false;
    }
    rc =
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        error = failure(L"RegSetValueEx", rc);
        return false;
    }
    return true;
}

bool remove(const std::wstring& name, std::wstring& error) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunPath, 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        error = failure(L"RegOpenKeyEx", rc);
        return false;
    }
    rc = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        error = failure(L"RegDeleteValue", rc);
        return false;
    }
    return true;
}

bool query(const std::wstring& name, std::wstring& command) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunPath, name.c_str(), RRF_RT_REG_SZ, &type, nullptr,
                     &size) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kRunPath, name.c_str(), RRF_RT_REG_SZ, &type, buffer.data(),
                     &size) != ERROR_SUCCESS) {
        return false;
    }
    command.assign(buffer.data());
    return true;
}

}  // namespace runkey

#endif
