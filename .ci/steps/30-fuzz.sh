#!/usr/bin/env bash
# Runs every libFuzzer target that tests/fuzz/fuzzers.txt lists (one
# `TARGET SEED_CORPUS_DIR` a line), built with the `fuzz` preset (clang,
# address and undefined-behaviour sanitizers), for a bounded time: the
# NETWARP_FUZZ_SECONDS budget (60 s) is shared among the targets, each getting
# at least 15 s. Any finding (a crash, a sanitizer report, a leak, a broken
# invariant of the target) fails the step and leaves its input under
# build/fuzz/findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

budget="${NETWARP_FUZZ_SECONDS:-60}"
jobs="${NETWARP_FUZZ_JOBS:-2}"
build=build/fuzz
list=tests/fuzz/fuzzers.txt

targets=() seeds=()
while read -r target seed rest; do
  [ -n "$target" ] && [ "${target:0:1}" != "#" ] || continue
  if [ -z "$seed" ] || [ -n "$rest" ] || [ ! -d "$seed" ]; then
    echo "fuzz: $list: expected \"TARGET SEED_CORPUS_DIR\" with an existing folder, got: $target $seed $rest" >&2
    exit 1
  fi
  targets+=("$target") seeds+=("$seed")
done <"$list"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: $list lists no target" >&2
  exit 1
fi
seconds=$(( budget / ${#targets[@]} ))
[ "$seconds" -ge 15 ] || seconds=15

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]} seed=$root/${seeds[$i]}
  # The seeds stay as they are in the repository; what the run finds goes to
  # a corpus of the build. libFuzzer writes its job logs to the folder it
  # runs in, so each target runs in a folder of its own.
  work=$root/$build/run/$target findings=$root/$build/findings/$target
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings" "$root/$build/corpus/$target"
  status=0
  (cd "$work" && "$root/$build/bin/$target" "$root/$build/corpus/$target" "$seed" \
    -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
    -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$findings/" >run.log 2>&1) || status=$?
  grep -hE "Done [0-9]+ runs|ERROR|SUMMARY|fuzzer:" "$work"/fuzz-*.log || true
  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$work"/fuzz-*.log |
    awk '{s += $1} END {print s + 0}')
  echo "fuzz: $target: $executions executions in ${seconds} s over $jobs job(s)"
  if [ "$status" -ne 0 ] || compgen -G "$findings/*" >/dev/null; then
    echo "fuzz: $target: finding(s) in $build/findings/$target:" >&2
    ls -l "$findings" >&2 || true
    cat "$work/run.log" "$work"/fuzz-*.log >&2 || true
    failed=1
  fi
done
exit "$failed"
