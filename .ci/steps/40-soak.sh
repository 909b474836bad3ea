#!/usr/bin/env bash
# A short soak of the reference host: 400 load thread cycles across 16 lanes
# with random crashes, refusals and slow stops (tests/soak/run-soak.sh runs the
# full 2000).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default
timeout 300 tests/soak/run-soak.sh "$build" --cycles "${NETWARP_SOAK_CYCLES:-400}" --lanes 16
