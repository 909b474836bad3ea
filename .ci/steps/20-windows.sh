#!/usr/bin/env bash
# The plug-in as 32- and 64-bit Windows DLLs and gx_wan_emulation.exe:
# cross-built with Debian's mingw-w64 toolchains, unit tests, cross-module
# exception tests, export, import, version-resource and split-debug checks,
# the emulator's tests and the plug-in's life cycle with the emulator under a
# Windows test host, all run under Wine. Then the
# 32-bit cross-module cases once more with a static runtime in every module,
# where each must end in std::terminate: the proof that they test the
# shared unwinder. About 5 minutes on a shared 15-core machine; bounded by
# ctest's time-outs (600 s per test) and the builds.
#   NETWARP_WINDOWS_BUILD_ROOT  folder for the build folders (default build)
#   NETWARP_JOBS                parallel build jobs (default: ninja's own)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=${NETWARP_WINDOWS_BUILD_ROOT:-build}
jobs=()
[ -n "${NETWARP_JOBS:-}" ] && jobs=(-j "$NETWARP_JOBS")

# wine32 is an i386 package: the architecture must be known to dpkg before
# ensure-packages can look for it or install it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo dpkg --add-architecture i386
fi
scripts/ensure-packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  wine wine32:i386 wine64 gdb

# A program under Wine as ctest runs it (cmake/toolchains/wine-run.sh, which
# also makes the prefix and starts Wine's server on first use), bounded.
wine_run() {
  timeout 120 sh cmake/toolchains/wine-run.sh "$WINEPREFIX" "$@" < /dev/null
}
# The build's Wine prefix, made before the tests start (some twenty seconds
# on first use); wine_down ends its server.
wine_up() {
  case $1 in
    /*) export WINEPREFIX=$1/wineprefix ;;  # NETWARP_WINDOWS_BUILD_ROOT given whole
    *) export WINEPREFIX=$PWD/$1/wineprefix ;;
  esac
  wine_run cmd /c exit > /dev/null
}
wine_down() {
  wineserver --kill || true
  unset WINEPREFIX
}

for preset in mingw64 mingw32; do
  start=$(date +%s)
  dir=$root/$preset
  cmake --preset "$preset" -B "$dir"
  cmake --build "$dir" "${jobs[@]}"
  wine_up "$dir"
  # Wine also, now and then, fails to start a program at all ("Application
  # could not be started"). When that hits the listing of a test program's
  # cases, which ctest makes before it runs anything, ctest stops with no
  # test run. A listing once made is kept until its program changes, so a
  # listing pass tried up to three times leaves the run nothing to list;
  # a program that truly cannot start fails all three and then the run.
  for attempt in 1 2 3; do
    ctest --test-dir "$dir" -N > "$dir/test-listing.log" 2>&1 && break
    echo "windows $preset: listing the tests failed (attempt $attempt of 3):" \
      "$(grep -m1 -o 'Path: .*' "$dir/test-listing.log" || echo 'see test-listing.log')"
  done
  status=0
  # Wine itself now and then ends a program with a non-zero status after the
  # program has finished and passed (seen: the test printed its PASSED line
  # and ctest still got a failure); a second run of just that test tells
  # such an end from a real failure, which fails both runs.
  ctest --test-dir "$dir" -j 8 --timeout 600 --output-on-failure --repeat until-pass:2 || status=$?
  wine_down
  [ "$status" -eq 0 ] || exit "$status"
  echo "windows $preset: configure, build and tests in $(( $(date +%s) - start )) s"
done

# The same cross-module cases in a 32-bit build whose every module has its
# own static libgcc: each case must end in std::terminate (exit status 3).
start=$(date +%s)
dir=$root/mingw32-static-runtime
cmake --preset mingw32 -B "$dir" -DNETWARP_MINGW_RUNTIME=static
cmake --build "$dir" "${jobs[@]}" --target cross_module_test
wine_up "$dir"
cases=$(wine_run "$dir/bin/cross_module_test.exe" --gtest_list_tests |
  tr -d '\r' | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
failures=0
count=0
for case in $cases; do
  count=$((count + 1))
  result=0
  wine_run "$dir/bin/cross_module_test.exe" --gtest_filter="$case" > /dev/null 2>&1 || result=$?
  if [ "$result" -eq 3 ]; then
    echo "static runtime: $case ends in std::terminate, as it must"
  else
    echo "static runtime: $case gave exit status $result, not std::terminate's 3:" \
      "the case does not test that the modules share one unwinder" >&2
    failures=$((failures + 1))
  fi
done
wine_down
if [ "$count" -eq 0 ] || [ "$failures" -ne 0 ]; then
  echo "static runtime: $failures of $count cross-module cases did not end in std::terminate" >&2
  exit 1
fi
echo "windows mingw32 with a static runtime: $count cases end in std::terminate, in $(( $(date +%s) - start )) s"
