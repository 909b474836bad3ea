#!/usr/bin/env bash
# The emulator's packet level (its command form) beside Linux's own TCP
# through vde wirefilter, direct loopback and the proxy mode: 120 to 150 s,
# cut off at 240 s. The figures are reported beside their goals, never
# asserted: shared machines are too noisy for a gate.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages
cmake --preset default >/dev/null
cmake --build --preset default --target packet_bench >/dev/null
status=0
build/default/bin/packet_bench --deadline 240 & pid=$!
wait "$pid" || status=$?
# Cut off by something harder than its deadline, it cannot detach its
# reference's namespaces itself.
for side in a b; do ip netns delete "nwbench-$pid-$side" 2>/dev/null || true; done
exit "$status"
