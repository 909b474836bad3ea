#!/usr/bin/env bash
# The traffic report in a real browser: installs Chromium (big, so only this
# step asks for it), runs the test that has headless Chromium draw the page
# and checks the DOM it made, then keeps a screenshot of the page of a short
# real run under build/report/. About a minute once Chromium is installed;
# each browser start is bounded by a time-out.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages chromium
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target traffic_test netwarp-host netwarp gx_wan_emulation netwarp_wan_script >/dev/null
NETWARP_REQUIRE_CHROMIUM=1 timeout 120 "$build/bin/traffic_test" --gtest_filter='Report.*'

out=build/report
mkdir -p "$out"
timeout 60 "$build/bin/netwarp-host" --no-progress --threads 4 --traffic tcp-rr \
  --schedule 0s:lan,2s:dsl,4s:3g --duration 6s --report "$out/traffic.html" --json "$out/traffic.json" \
  >"$out/summary.txt"
cat "$out/summary.txt"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
timeout 60 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --disable-quic "${sandbox[@]}" --user-data-dir="$profile" \
  --window-size=1000,1500 --screenshot="$PWD/$out/traffic.png" "file://$PWD/$out/traffic.html" 2>/dev/null
[ -s "$out/traffic.png" ] || { echo "no screenshot was made" >&2; exit 1; }
echo "report: $out/traffic.html, screenshot: $out/traffic.png"
