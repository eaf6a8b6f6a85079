/*
 * Calls the core's exports through function pointers that are found by name on first use and kept
 * in one slot per export. The return values pass through uninterpreted.
 */
#include "clash_generated_bindings.h"

Clash::Clash(std::unique_ptr<QLibrary> library) : _library(std::move(library)) {}

// The library is never unloaded: the core's threads keep running until the process ends.
Clash::~Clash() = default;

template <class Fn>
Fn Clash::resolve(Fn& slot, const char* name) {
    if (slot == nullptr) {
        // The cast is unchecked, so each alias in the header must match its export's real
        // signature. A failed lookup leaves the slot null, and the next call tries again.
        slot = reinterpret_cast<Fn>(_library->resolve(name));
        if (slot == nullptr) {
            throw ClashLibraryError("The core library " + _library->fileName().toStdString() +
                                    " has no export " + name + ": " +
                                    _library->errorString().toStdString());
        }
    }
    return slot;
}

unsigned char Clash::SetHomeDir(char* dir) {
    return resolve(_setHomeDir, "SetHomeDir")(dir);
}

unsigned char Clash::VerifyMMDB(char* path) {
    return resolve(_verifyMMDB, "VerifyMMDB")(path);
}

char* Clash::StartRust(char* addr) {
    return resolve(_startRust, "StartRust")(addr);
}

unsigned char Clash::StartService() {
    return resolve(_startService, "StartService")();
}
