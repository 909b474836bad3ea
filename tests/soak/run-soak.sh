#!/usr/bin/env bash
# Soak run: netwarp-soak drives 2000 load thread cycles (by default) across 16
# lanes through one loaded plug-in on the reference host, with random
# emulation-process crashes, refusals to start and slow stops, and prints the
# host's open descriptors and resident memory after the first hundred cycles
# and after the last. This script then checks that no emulation process of the
# run is left alive.
#
#   tests/soak/run-soak.sh [build-dir] [netwarp-soak options...]
#   e.g. tests/soak/run-soak.sh build/default --cycles 400
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
shift || true

cmake --build "$build" --target netwarp-soak

# The run's own copy of the emulation program (with the script it finds
# beside its folder), so that its processes can be told from those of any
# other run on the machine.
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
programs="$copy/bin"
mkdir -p "$programs"
cp "$build/bin/gx_wan_emulation.exe" "$programs/"
[ -d "$build/dat" ] && cp -r "$build/dat" "$copy/"
emulator="$(readlink -f "$programs/gx_wan_emulation.exe")"

ours() {
  local n=0 exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$emulator" ] && n=$((n + 1))
  done
  echo "$n"
}

status=0
"$build/bin/netwarp-soak" --plugin "$build/bin/libnetwarp.so" --program-dir "$programs" "$@" ||
  status=$?
sleep 0.2  # a forced child may still be on its way out of the kernel
left=$(ours)
echo "soak: $left gx_wan_emulation.exe process(es) of the run alive afterwards"
if [ "$left" -ne 0 ]; then
  status=2
fi
exit "$status"
