// The four C exports of the core library.
#include "clash/exports.h"

extern "C" {

CLASH_EXPORT unsigned char SetHomeDir(char*) { return 0; }
CLASH_EXPORT unsigned char VerifyMMDB(char*) { return 0; }
CLASH_EXPORT char* StartRust(char* addr) { return addr; }
CLASH_EXPORT unsigned char StartService(void) { return 0; }
}
