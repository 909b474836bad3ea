#!/bin/sh
# Fails unless every program and DLL in the folder finds each DLL it imports
# either in Windows itself or in that same folder, so that the folder runs on
# a Windows machine as it stands.
#   check_runnable.sh <objdump> <folder>
set -eu
objdump=$1
folder=$2
# DLLs of Windows (and Wine) itself.
system='kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll version.dll ws2_32.dll shell32.dll ole32.dll'
system="$system mswsock.dll winmm.dll bcrypt.dll"
present=$(ls "$folder" | tr 'A-Z' 'a-z')
missing=""
checked=0
for binary in "$folder"/*.exe "$folder"/*.dll; do
  [ -e "$binary" ] || continue
  checked=$((checked + 1))
  for dll in $("$objdump" -p "$binary" | awk '/DLL Name:/ { print tolower($3) }'); do
    case " $system " in *" $dll "*) continue ;; esac
    case "$dll" in api-ms-win-*) continue ;; esac
    if ! printf '%s\n' "$present" | grep -qx -F "$dll"; then
      missing="$missing $(basename "$binary"):$dll"
    fi
  done
done
if [ "$checked" -eq 0 ]; then
  echo "no programs or DLLs in $folder" >&2
  exit 1
fi
if [ -n "$missing" ]; then
  echo "imported DLLs missing from $folder:$missing" >&2
  exit 1
fi
echo "$checked binaries in $folder find every DLL they import"
