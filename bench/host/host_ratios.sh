#!/usr/bin/env bash
# netwarp-host against a hand-written program doing the same job (baseline_host:
# posix_spawn of the emulator, readiness, the same acknowledged messages, stop,
# reap; no plug-in, no host runtime), side by side in one run, each figure
# beside its goal. The machine is shared and noisy: the two sides of a ratio
# run in turn, and every ratio is taken per run.
#
#   bench/host/host_ratios.sh [bin-dir] [runs]     (defaults: build/default/bin, 10)
#   RATIO_SIZES="1 16 256" bench/host/host_ratios.sh ...   (fewer thread counts)
set -euo pipefail
bin="${1:-build/default/bin}"
runs="${2:-10}"
sizes="${RATIO_SIZES:-1 16 256 1024}"
host="$bin/netwarp-host"
base="$bin/baseline_host"

field() { # the value after NAME in a "NAME value NAME value" line
  awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }'
}
spread() { # min, median and max of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
verdict() { # VALUE GOAL: "met" when VALUE <= GOAL
  awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "SHORT") }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# What starting each program costs before it does anything, to tell a fixed
# start cost (the dynamic loader, library constructors) from the run's.
starts() {
  for ((r = 0; r < 5; r++)) { "$base" measure "$@" 2>/dev/null | field wall_ms; } | spread
}
read -r _ host_start _ < <(starts "$host" --version)
read -r _ base_start _ < <(starts "$base" usage)
echo "program start alone (median of 5): netwarp-host --version $host_start ms, baseline_host $base_start ms"
# The start cost against a trivial dynamically linked C++ program, taken in
# turn per run; the libraries netwarp-host loads are listed beside it.
version_ratios=""
for ((r = 0; r < 5; r++)) {
  h=$("$base" measure "$host" --version 2>/dev/null | field wall_ms)
  t=$("$base" measure "$bin/trivial_version" 2>/dev/null | field wall_ms)
  version_ratios+="$(ratio "$h" "$t")"$'\n'
}
read -r vmin vmed vmax < <(printf '%s' "$version_ratios" | spread)
libraries=$(ldd "$host" 2>/dev/null | awk '$1 ~ /^lib/ { sub(/\.so.*/, "", $1); printf "%s ", $1 }')
echo "netwarp-host --version / trivial dynamic C++ program: ratio $vmin/$vmed/$vmax (goal <= 1.3 median): $(verdict "$vmed" 1.3); loads: $libraries"
# The same pair in instructions under callgrind (the loader's relocations, the
# libraries' constructors, the program's own work), free of the machine's noise.
if command -v valgrind >/dev/null; then
  instructions() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $NF }'; }
  hi=$(instructions "$host" --version) ti=$(instructions "$bin/trivial_version")
  echo "  in instructions: netwarp-host --version $hi, trivial $ti, ratio $(ratio "$hi" "$ti") (goal <= 1.3): $(verdict "$(ratio "$hi" "$ti")" 1.3)"
  # A whole small run, the host's own process against the baseline's (the
  # emulators, the same in both, are not followed): the fixed costs of the
  # run (command line, plug-in, runtime threads, census) without the noise.
  ri=$(instructions "$host" --threads 1 --messages 10 --no-progress) bi=$(instructions "$base" run 1 10)
  echo "1 thread x 10 messages in instructions: netwarp-host $ri, baseline $bi, ratio $(ratio "$ri" "$bi") (goal <= 1.1): $(verdict "$(ratio "$ri" "$bi")" 1.1)"
fi
echo

echo "netwarp-host / baseline, wall time of whole runs, $runs runs each (ratio min/median/max; goal: every run)"
printf '%-8s %-9s %12s %12s   %-23s %-6s %s\n' threads messages host_ms base_ms ratio_min/med/max goal verdict
declare -A rss medians
for n in $sizes; do
  for m in 10 1000; do
    goal=1.1
    [ "$m" = 1000 ] && goal=1.25
    ratios="" hosts="" bases="" peak=0
    for ((r = 0; r < runs; r++)) {
      if ((r % 2 == 0)); then
        h=$("$base" measure "$host" --threads "$n" --messages "$m" --no-progress)
        b=$("$base" measure "$base" run "$n" "$m")
      else
        b=$("$base" measure "$base" run "$n" "$m")
        h=$("$base" measure "$host" --threads "$n" --messages "$m" --no-progress)
      fi
      [ "$(echo "$h" | field status)" = 0 ] || { echo "netwarp-host failed: $h"; exit 1; }
      hw=$(echo "$h" | field wall_ms) bw=$(echo "$b" | field wall_ms)
      hr=$(echo "$h" | field maxrss_kb)
      ((hr > peak)) && peak=$hr
      ratios+="$(ratio "$hw" "$bw")"$'\n' hosts+="$hw"$'\n' bases+="$bw"$'\n'
    }
    rss["$n.$m"]=$peak
    read -r rmin rmed rmax < <(printf '%s' "$ratios" | spread)
    read -r _ hmed _ < <(printf '%s' "$hosts" | spread)
    read -r _ bmed _ < <(printf '%s' "$bases" | spread)
    medians["$n.$m"]="$hmed $bmed"
    printf '%-8s %-9s %12s %12s   %-23s <=%-4s %s\n' "$n" "$m" "$hmed" "$bmed" "$rmin/$rmed/$rmax" "$goal" \
      "$(verdict "$rmax" "$goal")"
  done
done
for key in 1.10 16.10; do
  [ -n "${medians[$key]:-}" ] || continue
  read -r hm bm <<<"${medians[$key]}"
  echo "  ${key%.*} threads x 10 messages less each program's own start: netwarp-host" \
    "$(awk -v a="$hm" -v b="$host_start" 'BEGIN { printf "%.3f", a - b }') ms, baseline" \
    "$(awk -v a="$bm" -v b="$base_start" 'BEGIN { printf "%.3f", a - b }') ms"
done

echo
summary_field() { # the number after WORD in netwarp-host's summary line starting with LINE
  grep "^$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }'
}
stops() { # thread stop median (ms) of $runs runs at N threads and 10 messages
  for ((r = 0; r < runs; r++)) {
    "$host" --threads "$1" --messages 10 --no-progress | summary_field "thread stop" median
  } | spread
}
read -r _ s64 _ < <(stops 64)
if [[ " $sizes " == *" 1024 "* ]]; then
  read -r _ s1024 _ < <(stops 1024)
  sr=$(ratio "$s1024" "$s64")
  echo "stop time per thread (median of medians): 64 threads $s64 ms, 1024 threads $s1024 ms, ratio $sr (goal <= 2): $(verdict "$sr" 2)"
  mr=$(ratio "${rss[1024.1000]}" "${rss[1024.10]}")
  echo "host memory (peak resident): 1024x10 ${rss[1024.10]} kB, 1024x1000 ${rss[1024.1000]} kB, ratio $mr (goal <= 1.3): $(verdict "$mr" 1.3)"
  start=$(date +%s%N)
  if "$host" --threads 4096 --messages 10 --no-progress >/dev/null; then
    echo "4096 threads x 10 messages: finished, exit 0, in $(( ($(date +%s%N) - start) / 1000000 )) ms (goal: finishes): met"
  else
    echo "4096 threads x 10 messages: exit $? (goal: finishes): SHORT"
  fi
fi

# One thread's relay: netwarp-host's relaying time per message against a
# two-process SOCK_SEQPACKET ping-pong of the same acknowledged messages with
# the same emulator (and, for scale, with a child that only acknowledges).
relay_ratios=""
for ((r = 0; r < runs; r++)) {
  line=$("$host" --threads 1 --messages 20000 --no-progress | grep '^message rate')
  relay_ms=$(echo "$line" | awk '{ for (i = 1; i < NF; i++) if ($i == "over") { print $(i + 1); exit } }')
  host_us=$(awk -v ms="$relay_ms" 'BEGIN { printf "%.3f", ms * 1000 / 20000 }')
  ping_us=$("$base" pingpong 20000 emulator | field per_message_us)
  bare_us=$("$base" pingpong 20000 | field per_message_us)
  relay_ratios+="$(ratio "$host_us" "$ping_us") $host_us $ping_us $bare_us"$'\n'
}
read -r rmin rmed rmax < <(printf '%s' "$relay_ratios" | awk '{ print $1 }' | spread)
read -r _ hus _ < <(printf '%s' "$relay_ratios" | awk '{ print $2 }' | spread)
read -r _ pus _ < <(printf '%s' "$relay_ratios" | awk '{ print $3 }' | spread)
read -r _ bus _ < <(printf '%s' "$relay_ratios" | awk '{ print $4 }' | spread)
echo "one thread's relay: $hus us per message, ping-pong with the emulator $pus us, ratio $rmin/$rmed/$rmax (goal <= 1.1 median): $(verdict "$rmed" 1.1); ping-pong with a bare acknowledging child $bus us"

# The emulator's start: exec to ready packet, against a trivial static program.
emu=$("$base" ready "$bin/gx_wan_emulation.exe" 50 -usr '..\dat\gx_wan_emulation.usr' -nw_control_fd 3 -nw_service_fd 4 | field ready_us)
triv=$("$base" ready "$bin/trivial_ready" 50 | field ready_us)
linkage=$(file -L "$bin/gx_wan_emulation.exe" 2>/dev/null | grep -o 'statically linked\|dynamically linked' || echo '?')
echo "emulator exec to ready: $emu us ($linkage), trivial static program $triv us, ratio $(ratio "$emu" "$triv")"
