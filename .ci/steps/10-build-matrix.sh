#!/usr/bin/env bash
# Builds as users and packagers do, beyond the presets: a g++ Release build of
# what ships (tests and benchmarks off, as a packager builds), then a
# RelWithDebInfo build in a folder outside the source tree, installed and
# checked by package_install (no build paths in the installed files, the
# CMake package and pkg-config, the example host of examples/ built against
# the package and run). Only the targets these need are built; about two
# minutes on 6 jobs.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="${NETWARP_BUILD_JOBS:-6}"
start=$(date +%s)

release=build/ci-release-gcc
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DNETWARP_WERROR=ON \
  -DNETWARP_BUILD_TESTS=OFF -DNETWARP_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$release" -j "$jobs"
echo "build matrix: g++ Release built in $(( $(date +%s) - start )) s"

# Outside the source tree, so that the debug information's folders are not
# under it: the installed files must name neither.
outside=$(mktemp -d /tmp/netwarp-ci-outside.XXXXXX)
trap 'rm -rf "$outside"' EXIT
cmake -S . -B "$outside" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DNETWARP_WERROR=ON \
  -DNETWARP_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$outside" -j "$jobs" --target netwarp_shipped
ctest --test-dir "$outside" -R '^package_install$' --no-tests=error --output-on-failure
echo "build matrix: Release and out-of-tree RelWithDebInfo with package_install in $(( $(date +%s) - start )) s"
