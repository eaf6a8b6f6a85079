// A stand-in for the desktop client on Windows: loads libclash.dll by its absolute path in this
// program's own folder, as the client does (never a bare name, so neither the working folder
// nor the system's search path can supply another library), and calls the four exports in the
// client's order with UTF-8 text.
//
//   orvane_dll_host <home folder> <controller address> [country database]
//
// Each step writes one line to stdout ("home 1", "mmdb 1", "controller 127.0.0.1:port",
// "service 1"); the program then serves until its stdin is closed or it is killed, and exits 0
// after a closed stdin. Exit code 2: wrong arguments; 3: the library or an export is missing.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using SetHomeDirFn = unsigned char (*)(char*);
using VerifyMmdbFn = unsigned char (*)(char*);
using StartRustFn = char* (*)(char*);
using StartServiceFn = unsigned char (*)();

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// This program's folder with its trailing separator; empty when it cannot be told.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);  // truncated: a longer path
    }
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

template <class Fn>
Fn exported(HMODULE library, const char* name) {
    // Through the generic function pointer type, which any function pointer converts to.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

void say(const char* name, const std::string& value) {
    std::printf("%s %s\n", name, value.c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    const std::wstring folder = programFolder();
    if (folder.empty())
        return 3;
    const std::wstring libraryPath = folder + L"libclash.dll";
    HMODULE library = LoadLibraryW(libraryPath.c_str());
    if (library == nullptr) {
        say("error", "cannot load " + utf8(libraryPath.c_str()) + " (" +
                         std::to_string(GetLastError()) + ")");
        return 3;
    }
    say("library", utf8(libraryPath.c_str()));
    const auto setHomeDir = exported<SetHomeDirFn>(library, "SetHomeDir");
    const auto verifyMmdb = exported<VerifyMmdbFn>(library, "VerifyMMDB");
    const auto startRust = exported<StartRustFn>(library, "StartRust");
    const auto startService = exported<StartServiceFn>(library, "StartService");
    if (!setHomeDir || !verifyMmdb || !startRust || !startService)
        return 3;

    // The exports take writable copies, as the client hands them over.
    std::string home = utf8(argv[1]);
    say("home", std::to_string(setHomeDir(home.data())));
    if (argc > 3) {
        std::string database = utf8(argv[3]);
        say("mmdb", std::to_string(verifyMmdb(database.data())));
    }
    std::string requested = utf8(argv[2]);
    const char* served = startRust(requested.data());
    say("controller", served != nullptr ? served : "");
    say("service", std::to_string(startService()));

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char scratch[256];
    DWORD got = 0;
    while (ReadFile(in, scratch, sizeof scratch, &got, nullptr) && got > 0) {
    }
    say("stopping", "");
    ExitProcess(0);
}
