#!/usr/bin/env bash
# The traffic benchmark, shortened for CI: three alternating pairs for the
# empty profile's added round trip, 256 threads for 4 s at 20 ms each way,
# and memory of a 20 s run next to a 5 s one (the goal is stated for 60 s
# against 5 s: bench/traffic/traffic_bench with no arguments runs that),
# then the own upstream at 1024 threads for 4 s at 5 ms each way, on one
# event loop and on the default loops, and the own upstream alone loaded
# straight for 2 s on each. About 100 s; bounded at 4 minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target traffic_bench >/dev/null
timeout 240 "$build/bin/traffic_bench" --pairs 3 --threads 256 --delay-s 4 --short-s 5 --long-s 20
