// The core library in a process of its own, driven through its C exports as the desktop
// client drives it: the home folder is the first argument; the controller's address is the
// first line written to stdout; the process ends when its stdin is closed. Tests start it with
// resource limits of their choosing.
#include "clash/exports.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string home = argv[1];
    if (SetHomeDir(home.data()) == 0)
        return 1;
    char requested[] = "127.0.0.1:0";
    const char* served = StartRust(requested);
    if (served == nullptr || *served == '\0')
        return 1;
    if (StartService() == 0)
        return 1;
    std::printf("%s\n", served);
    std::fflush(stdout);
    char scratch[256];
    while (::read(0, scratch, sizeof scratch) > 0) {
    }
    // The engine's threads may still be serving: leave without tearing anything down.
    ::_exit(0);
}
