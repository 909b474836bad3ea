#!/usr/bin/env bash
# netwarp-host against the hand-written baseline (bench/host/host_ratios.sh),
# briefly: 3 runs per figure and thread counts up to 256, plus the stop-time,
# memory and 4096-thread rows at 1024 threads. The figures are reported, never
# asserted: a shared machine is too noisy for a speed gate. Bounded to 4
# minutes (about 1 to 2 minutes on a quiet machine).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default
cmake --build "$build" --target netwarp-host baseline_host trivial_ready gx_wan_emulation netwarp >/dev/null
RATIO_SIZES="1 16 256 1024" timeout 240 bench/host/host_ratios.sh "$build/bin" 3 ||
  echo "55-bench-host: the benchmark did not finish in its 4 minutes (status $?)"
