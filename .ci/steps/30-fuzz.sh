#!/usr/bin/env bash
# Fuzzes the emulation process controller and the per-thread life for a
# bounded time, with the address and undefined-behaviour sanitizers; any
# finding (a crash, a sanitizer report, a leak, a broken host invariant) fails
# the step and leaves its input under build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${NETWARP_FUZZ_SECONDS:-60}"
jobs="${NETWARP_FUZZ_JOBS:-2}"
build=build/fuzz

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNETWARP_SANITIZER=address \
  -DNETWARP_BUILD_FUZZERS=ON \
  -DNETWARP_BUILD_BENCHMARKS=OFF
cmake --build "$build" --target controller_fuzzer

# The seeds stay as they are in the repository; what the run finds goes to a
# corpus of the build. libFuzzer writes its job logs to the folder it runs in.
root="$PWD"
cd "$build"
rm -rf findings && mkdir -p corpus findings
rm -f fuzz-*.log

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
./bin/controller_fuzzer corpus "$root/tests/fuzz/corpus" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
  -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix=findings/ >run.log 2>&1 || status=$?
grep -hE "Done [0-9]+ runs|ERROR|SUMMARY|controller fuzzer:" fuzz-*.log || true
executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' fuzz-*.log |
  awk '{s += $1} END {print s + 0}')
echo "fuzz: $executions executions in ${seconds} s over $jobs job(s)"
if [ "$status" -ne 0 ] || compgen -G "findings/*" >/dev/null; then
  echo "fuzz: finding(s) in $build/findings:" >&2
  ls -l findings >&2 || true
  cat run.log fuzz-*.log >&2 || true
  exit 1
fi
