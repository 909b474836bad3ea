#!/bin/sh
# Runs a Windows program under Wine for the build: the emulator that CMake
# and ctest put in front of every test program (and its test listing).
#   wine-run.sh <wine prefix> <program.exe> [argument...]
# The program's output goes through files, not straight to the caller: the
# first program on a prefix starts Wine's server and system programs, which
# keep the files they were started with open until the server ends, and a
# pipe of ctest's among them would keep ctest waiting for its end until its
# time-out.
set -u
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" > "$out" 2> "$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
