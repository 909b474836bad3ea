#!/usr/bin/env bash
# The plug-in as 32- and 64-bit Windows DLLs: cross-built with Debian's
# mingw-w64 toolchains, unit tests and export checks run under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."

# wine32 is an i386 package: the architecture must be known to dpkg before
# ensure-packages can look for it or install it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo dpkg --add-architecture i386
fi
scripts/ensure-packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  wine wine32:i386 wine64

for preset in mingw64 mingw32; do
  start=$(date +%s)
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  # The Wine prefix is made, and its server kept up, before the tests start:
  # many test programs starting at once on a prefix that is still being made
  # can crash inside Wine itself.
  export WINEPREFIX=$PWD/build/$preset/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  wineboot --init
  wineserver --wait
  wineserver --persistent=60
  status=0
  ctest --preset "$preset" || status=$?
  wineserver --kill || true
  unset WINEPREFIX
  [ "$status" -eq 0 ] || exit "$status"
  echo "windows $preset: configure, build and tests in $(( $(date +%s) - start )) s"
done
