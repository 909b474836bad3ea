#!/usr/bin/env bash
# A short soak of the reference host: 400 load thread cycles across 16 lanes
# with random crashes, refusals and slow stops, each checked to have taken
# effect, and the heap's slope over the cycles checked for a leak
# (tests/soak/run-soak.sh runs the full 2000); then 100 cycles of the address
# sanitizer build, whose leak check at exit catches what the slope may not.
# About 10 s for the first, 30 s for the second.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default
timeout 300 tests/soak/run-soak.sh "$build" --cycles "${NETWARP_SOAK_CYCLES:-400}" --lanes 16
asan=build/asan
[ -f "$asan/build.ninja" ] || cmake --preset asan
ASAN_OPTIONS=detect_leaks=1 timeout 300 tests/soak/run-soak.sh "$asan" --cycles 100 --warmup 50 --lanes 8 \
  --rss-slack-kb 65536 --leak-slack-bytes 4096
# Then the emulation program's fault paths, about 20 s in each build: the
# service channel under a host that stops reading its acks, resets and slow
# readers under a 2 MiB memory budget, each connection fault (the driver
# checks every ack, every byte before each reset, the budget, that nothing
# stays queued, the resident memory afterwards and a clean end; in the address
# sanitizer build, whose allocator keeps freed memory, the leak check at the
# program's exit stands in for the resident memory).
cmake --build "$build" --target netwarp-fault-soak
timeout 180 "$build/bin/netwarp-fault-soak" --seconds "${NETWARP_FAULT_SOAK_SECONDS:-30}"
cmake --build "$asan" --target netwarp-fault-soak
ASAN_OPTIONS=detect_leaks=1 timeout 300 "$asan/bin/netwarp-fault-soak" --seconds "${NETWARP_FAULT_SOAK_SECONDS:-30}" \
  --rss-slack-kb 0
