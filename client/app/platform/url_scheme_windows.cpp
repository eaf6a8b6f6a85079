// The current user's registry: HKCU\Software\Classes\clash marked as a URL protocol, with
// shell\open\command running this program with the link.
#include "url_scheme.h"

#include <QDir>

#include <windows.h>

#include <string>

namespace urlscheme {

namespace {

QString setValue(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& value) {
    HKEY key = nullptr;
    LONG rc =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return QStringLiteral("RegCreateKeyEx failed: %1").arg(rc);
    }
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? QString() : QStringLiteral("RegSetValueEx failed: %1").arg(rc);
}

}  // namespace

QString commandLine(const QString& executable) {
    // The program's path is quoted too, so a path with blanks cannot run another program. Qt
    // spells paths with forward slashes; the shell's entries (and the installer's) use backslashes.
    return QLatin1Char('"') + QDir::toNativeSeparators(executable) + QStringLiteral("\" \"%1\"");
}

QString registerClashScheme(const QString& executable) {
    const std::wstring base = L"Software\\Classes\\clash";
    QString error = setValue(HKEY_CURRENT_USER, base, L"URL Protocol", L"");
    if (error.isEmpty()) {
        error = setValue(HKEY_CURRENT_USER, base + L"\\shell\\open\\command", nullptr,
                         commandLine(executable).toStdWString());
    }
    return error;
}

}  // namespace urlscheme
