#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix (the install
# must not depend on where it was put), and checks what a host integrator
# relies on: no absolute build paths, headers that compile alone, a host
# project that finds everything with find_package, pkg-config, and the
# reference host running from the moved tree.
# Usage: run_package_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/prefix"
prefix=$work/prefix
include=$prefix/include/netwarp

echo "-- no absolute paths of the build or the sources in the installed files"
# clang before 17 names a lambda by its source's path as given on the command
# line, unmapped, where a conversion operator's name in the debug information
# contains one (LLVM issue 63219): those names, and only those, are let pass.
lambda_names_unmapped=false
if "$cxx" --version | head -1 | grep -q clang; then
  major=$("$cxx" -dumpversion | cut -d. -f1)
  [ "$major" -ge 17 ] || lambda_names_unmapped=true
fi
found=0
for file in $(grep -rlF -e "$(realpath "$build")" -e "$(realpath "$source")" "$prefix" || true); do
  names=$(strings -a "$file" | grep -F -e "$(realpath "$build")" -e "$(realpath "$source")" || true)
  if $lambda_names_unmapped; then
    names=$(printf '%s\n' "$names" | grep -vF "(lambda at $(realpath "$source")/" || true)
  fi
  if [ -n "$names" ]; then
    echo "$file:" >&2
    printf '%s\n' "$names" | head -5 >&2
    found=1
  fi
done
if [ "$found" -ne 0 ]; then
  echo "installed files name the build or source tree" >&2
  exit 1
fi

echo "-- headers compile on their own"
flags=(-Wall -Wextra -Werror -pedantic -fsyntax-only)
for header in netwarp_abi.h strandkit.h textdesk.h; do
  "$cc" -std=c99 "${flags[@]}" -x c "$include/$header"
done
for standard in c++17 c++20; do
  for header in netwarp_abi.h exceptions.h strandkit.h textdesk.h; do
    "$cxx" -std=$standard "${flags[@]}" -x c++ "$include/$header"
  done
done

echo "-- a host project finds the package and runs against it"
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer_host"
"$work/consumer/consumer_c_host"
echo "-- netwarp::abi links no library of the package"
if readelf -d "$work/consumer/consumer_c_host" | grep -E 'NEEDED.*(netwarp|strandkit|textdesk)'; then
  echo "consumer_c_host links a library through netwarp::abi" >&2
  exit 1
fi

echo "-- the example host builds against the package and runs"
cmake -S "$source/examples/minimal_host" -B "$work/minimal_host" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror -pedantic" >/dev/null
cmake --build "$work/minimal_host" >/dev/null
"$work/minimal_host/minimal_host" | tee "$work/minimal_host.out"
grep -q '^plug-in "ZV Wan Emulation Ver0.0"' "$work/minimal_host.out"

echo "-- a host project that builds netwarp as its subproject"
cmake -S "$source/tests/package/subproject" -B "$work/subproject" -G Ninja \
  -DNETWARP_SOURCE_DIR="$source" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/subproject" --target subproject_host >/dev/null
"$work/subproject/subproject_host" >/dev/null
ctest --test-dir "$work/subproject" -N | grep -qx "Total Tests: 0"

echo "-- pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --exists netwarp netwarp-abi
[ -z "$(pkg-config --libs netwarp-abi | tr -d " \n")" ]
# shellcheck disable=SC2046
"$cc" -std=c99 -Werror $(pkg-config --cflags netwarp) -fsyntax-only -x c "$include/netwarp_abi.h"
[ -f "$(pkg-config --variable=plugin netwarp)" ]
[ -f "$(pkg-config --variable=datadir netwarp)/wan_emulation_res" ]

echo "-- the reference host runs from the moved tree on its defaults"
"$prefix/bin/netwarp-host" --threads 2 --messages 5 --no-progress | tee "$work/summary"
grep -q "processes left running  0" "$work/summary"
echo "package test passed"
