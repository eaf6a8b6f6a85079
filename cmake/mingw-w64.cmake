# Windows x86-64 cross build of the product (the `windows` preset): the core and the client. The
# dependencies come from the cache that scripts/windows-deps fills, outside the work tree. The core
# links everything statically, so libclash.dll needs nothing beside it but the system's own DLLs;
# the client links Qt's DLLs and the MinGW runtime DLLs, deployed beside it (scripts/windows-deploy).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-base.cmake)

if(DEFINED ENV{ORVANE_MINGW_CACHE})
  set(ORVANE_MINGW_CACHE "$ENV{ORVANE_MINGW_CACHE}")
else()
  set(ORVANE_MINGW_CACHE "$ENV{HOME}/.cache/orvane-mingw")
endif()
if(NOT EXISTS "${ORVANE_MINGW_CACHE}/deps.cmake")
  message(FATAL_ERROR "No MinGW dependencies in ${ORVANE_MINGW_CACHE}: run scripts/windows-deps")
endif()
include("${ORVANE_MINGW_CACHE}/deps.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANE_MINGW_PREFIXES})

# pkg-config looks only at the cache, never at the build machine's own .pc files.
set(_orvane_pc_dirs "")
foreach(prefix ${ORVANE_MINGW_PREFIXES})
  list(APPEND _orvane_pc_dirs "${prefix}/lib/pkgconfig")
endforeach()
list(JOIN _orvane_pc_dirs ":" _orvane_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_orvane_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_USE_STATIC_LIBS ON)
unset(_orvane_pc_dirs)
unset(_orvane_pc_path)

set(OPENSSL_USE_STATIC_LIBS ON)
# The client's zlib (Debian's libz-mingw-w64-dev) linked in, not one more DLL to deploy.
set(ZLIB_USE_STATIC_LIBS ON)

# Qt for Windows runs its code generators (moc, rcc, qmlcachegen, qsb, ...) from the host build
# of the same version.
if(ORVANE_MINGW_QT_HOST)
  set(QT_HOST_PATH "${ORVANE_MINGW_QT_HOST}")
  set(QT_HOST_PATH_CMAKE_DIR "${ORVANE_MINGW_QT_HOST}/lib/cmake")
endif()

# libstdc++, libgcc and winpthread go into the core's DLL instead of beside it (the core's test
# host links them statically too). The client shares one copy of them with Qt's DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
