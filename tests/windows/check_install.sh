#!/bin/sh
# Installs the build into a fresh folder and fails unless it holds the plug-in,
# the emulator and its script, its bin/ runs as it
# stands (every imported DLL in Windows or beside) and, given gdb, the
# installed plug-in links to its installed debug file, as a host that ships
# the install gets them.
#   check_install.sh <build folder> <install folder> <objdump> [gdb]
set -eu
build=$1
prefix=$2
objdump=$3
gdb=${4:-}
here=$(dirname "$0")
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null
# The plug-in launches its emulator from bin/, its script from dat/.
for shipped in bin/netwarp.dll bin/gx_wan_emulation.exe dat/gx_wan_emulation.usr; do
  if [ ! -f "$prefix/$shipped" ]; then
    echo "the installation has no $shipped" >&2
    exit 1
  fi
done
sh "$here/check_runnable.sh" "$objdump" "$prefix/bin"
if [ -n "$gdb" ]; then
  sh "$here/check_split_debug.sh" "$objdump" "$gdb" "$prefix/bin/netwarp.dll" wan_emulation_configure
fi
