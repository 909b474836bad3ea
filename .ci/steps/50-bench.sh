#!/usr/bin/env bash
# Runs the benchmarks of the optimised build briefly and prints their ratios
# against their goals. The figures are reported, never asserted: shared
# machines are too noisy for a speed gate. Colour is off, and any escape that
# a program prints regardless is stripped, so that the rows match the filters.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/default/bin
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target strandkit_bench host_plugin_bench host_end_to_end_bench >/dev/null
plain() { sed -E 's/\x1b\[[0-9;]*m//g'; }
"$bin/strandkit_bench" --benchmark_min_time=0.05 --benchmark_color=false 2>&1 | plain | grep -E 'ratio|^BM_'
"$bin/host_plugin_bench" --benchmark_min_time=0.05 --benchmark_color=false 2>&1 | plain | grep -E 'ratio|heap|strandkit|^BM_'
"$bin/host_end_to_end_bench" --benchmark_color=false --benchmark_display_aggregates_only=true 2>&1 | plain
