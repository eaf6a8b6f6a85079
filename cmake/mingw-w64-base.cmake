# Cross compiling for Windows x86-64 with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). Used alone for the dependencies (scripts/windows-deps) and
# through mingw-w64.cmake for the core.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_HOST}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
