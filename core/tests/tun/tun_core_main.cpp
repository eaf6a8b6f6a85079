// Runs the core through its C exports with the home directory given on the command line and
// prints the controller's address; then serves until it is killed.
#include "clash/exports.h"

#include <unistd.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tun_core HOME\n");
        return 2;
    }
    std::string home = argv[1];
    std::string listen = "127.0.0.1:0";
    SetHomeDir(home.data());
    const char* address = StartRust(listen.data());
    const bool serving = StartService() != 0;
    std::printf("controller=%s service=%d\n", address, serving ? 1 : 0);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
