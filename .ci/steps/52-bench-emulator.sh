#!/usr/bin/env bash
# The WAN emulator's benchmark, short run: every arm and row with fewer
# samples, about a minute and a half, cut off at 200 s. The figures are reported beside
# their goals, never asserted: shared machines are too noisy for a gate.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages
cmake --preset default >/dev/null
cmake --build --preset default --target emulator_bench >/dev/null
status=0
build/default/bin/emulator_bench --deadline 200 & pid=$!
wait "$pid" || status=$?
# Cut off, it ends its children but cannot take down its vde arm's namespaces.
for side in a b; do ip netns delete "nwbench-$pid-$side" 2>/dev/null || true; done
exit "$status"
