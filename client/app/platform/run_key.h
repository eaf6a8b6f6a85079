// The current user's Run key (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), whose values
// Windows runs at login, in plain Win32 (no Qt) so that it can be built and checked on its own.
#pragma once

#ifdef _WIN32

#include <string>

namespace runkey {

// Sets the value `name` to `command`. Returns false and fills `error` on failure.
bool set(const std::wstring& name, const std::wstring& command, std::wstring& error);
// Removes the value `name`; a missing value is no failure.
bool remove(const std::wstring& name, std::wstring& error);
// Reads the value `name` into `command`; false when it is absent or unreadable.
bool query(const std::wstring& name, std::wstring& command);

}  // namespace runkey

#endif
