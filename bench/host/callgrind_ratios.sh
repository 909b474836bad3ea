#!/usr/bin/env bash
# Instruction counts of the host_plugin_bench pairs under callgrind: a stable
# second figure beside the timings. Usage: callgrind_ratios.sh [build-dir] [loops]
set -euo pipefail
build="${1:-build/default}"
loops="${2:-20000}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" \
  "$build/bin/host_plugin_bench" --loops "$loops" >/dev/null 2>"$out/valgrind.log"
callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.out" >"$out/annotate.txt"
ir() { # inclusive instructions of one function
  awk -v f="$1" '$0 ~ ("[ :]" f "[ (]|[ :]" f "$") { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt"
}
fp=$(ir nwbench_forward_plugin); fd=$(ir nwbench_forward_direct); fs=$(ir nwbench_forward_send_only)
sp=$(ir nwbench_start_end_plugin); sd=$(ir nwbench_start_end_direct)
per() { awk -v a="$1" -v n="$loops" 'BEGIN { printf "%.1f", a / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "instructions per call ($loops loops each)"
echo "  forwarding through the plug-in  $(per "$fp")"
echo "  forwarding, host calls direct   $(per "$fd")   ratio $(ratio "$fp" "$fd") (goal at most 1.3)"
echo "  send alone                      $(per "$fs")"
echo "  thread start+end, plug-in       $(per "$sp")"
echo "  thread start+end, direct        $(per "$sd")   ratio $(ratio "$sp" "$sd") (goal at most 1.5)"
