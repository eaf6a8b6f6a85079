// The C interface of the proxy core library. Text is NUL-terminated UTF-8.
#pragma once

#if defined(_WIN32)
// windows.h, if included first, names StartService a macro for StartServiceA.
#undef StartService
#if defined(CLASH_BUILDING_LIBRARY)
#define CLASH_EXPORT __declspec(dllexport)
#else
#define CLASH_EXPORT __declspec(dllimport)
#endif
#else
#define CLASH_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Sets the directory that holds config.yaml, Country.mmdb and the profiles. 1 on success.
CLASH_EXPORT unsigned char SetHomeDir(char* dir);
// 1 when the file at `path` is a readable MaxMind database of country data.
CLASH_EXPORT unsigned char VerifyMMDB(char* path);
// Starts the controller on `addr` ("127.0.0.1:port") and returns the address it really
// listens on (another free port when that one is taken). The text is owned by the library.
CLASH_EXPORT char* StartRust(char* addr);
// Reads config.yaml from the home directory and opens the inbound port. 1 on success.
CLASH_EXPORT unsigned char StartService(void);

#ifdef __cplusplus
}
#endif
