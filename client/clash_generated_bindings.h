// Binding over the C interface of the core library. Each export is looked up the first time it
// is called; a missing export fails that call with an error instead of failing at load time.
#pragma once

#include <QByteArray>
#include <QLibrary>
#include <QString>

#include <memory>
#include <stdexcept>

class ClashLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Clash {
public:
    // Takes an opened library; it stays loaded for the rest of the process.
    explicit Clash(std::unique_ptr<QLibrary> library);
    Clash(const Clash&) = delete;
    Clash& operator=(const Clash&) = delete;
    ~Clash();

    unsigned char SetHomeDir(char* dir);
    unsigned char VerifyMMDB(char* path);
    char* StartRust(char* addr);
    unsigned char StartService();

private:
    using SetHomeDirFn = unsigned char (*)(char*);
    using VerifyMMDBFn = unsigned char (*)(char*);
    using StartRustFn = char* (*)(char*);
    using StartServiceFn = unsigned char (*)();

    template <class Fn>
    Fn resolve(Fn& slot, const char* name);

    std::unique_ptr<QLibrary> _library;
    SetHomeDirFn _setHomeDir = nullptr;
    VerifyMMDBFn _verifyMMDB = nullptr;
    StartRustFn _startRust = nullptr;
    StartServiceFn _startService = nullptr;
};
