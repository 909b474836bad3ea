#!/bin/sh
# Runs a Windows program under Wine for the build: the emulator that CMake
# and ctest put in front of every test program (and its test listing).
#   wine-run.sh <wine prefix> <program.exe> [argument...]
set -u
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

# Wine's server and system programs are started by one caller alone, before
# any program runs, with no file of the caller's: many programs starting
# them at once (or making the prefix, on first use) can crash inside Wine,
# and they keep the files they were started with open until the server
# ends. `wineserver -p` starts a server that stays 30 s past its last client
# and tells whether one was running already. What they start must not keep
# the lock's file open, or the lock would last as long as the server.
(
  flock 9
  if wineserver -p30 > /dev/null 2>&1 9>&-; then
    wineboot > /dev/null 2>&1 < /dev/null 9>&-
  fi
) 9> "$prefix.lock"

# The program writes into files that tail passes on as they grow: should
# the program itself start Wine's system programs, they keep those files
# open, not a pipe of ctest's, which would keep ctest waiting until its
# time-out.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$@" > "$out" 2> "$err" < /dev/null &
program=$!
tail -s 0.1 -n +1 -f --pid="$program" "$err" >&2 &
errors=$!
tail -s 0.1 -n +1 -f --pid="$program" "$out"
status=0
wait "$program" || status=$?
wait "$errors" || true
exit "$status"
