#!/bin/sh
# Builds the DPAPI seal with MinGW-w64 and runs its checks under Wine (in a throw-away prefix).
# Usage: windows_dpapi_check.sh <source dir of app/platform> <this test folder> <work dir>
set -eu
platform=$1; here=$2; work=$3
mkdir -p "$work"
x86_64-w64-mingw32-g++ -std=c++20 -O1 -Wall -Wextra -Werror -static \
  -I"$platform" "$platform/protected_storage_dpapi.cpp" "$here/dpapi_roundtrip.cpp" \
  -lcrypt32 -o "$work/dpapi_roundtrip.exe"
WINE=/usr/lib/wine/wine64
if [ ! -x "$WINE" ]; then
  echo "wine64 not installed: compiled only"
  exit 0
fi
prefix=$(mktemp -d)
status=0
WINEPREFIX="$prefix" WINEDEBUG=-all "$WINE" "$work/dpapi_roundtrip.exe" || status=$?
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
rm -rf "$prefix"
exit $status
