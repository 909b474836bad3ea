#!/bin/sh
# Fails unless a shipped DLL carries no debug information of its own and a
# debug link to <dll>.debug beside it, which holds the debug information and
# which gdb follows: it must place `function` at a line of its source.
#   check_split_debug.sh <objdump> <gdb> <dll> <function>
set -eu
objdump=$1
gdb=$2
dll=$3
function=$4
name=$(basename "$dll")

if "$objdump" -h "$dll" | awk '{ print $2 }' | grep -q '^\.debug_'; then
  echo "$dll still has debug sections:" $("$objdump" -h "$dll" | awk '$2 ~ /^\.debug_/ { print $2 }') >&2
  exit 1
fi
# The section holds the file name, zero-padded, then a CRC of the file;
# objdump -s shows it as hexadecimal words.
link=$("$objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null | awk '
  BEGIN { for (i = 32; i < 127; i++) chr[sprintf("%02x", i)] = sprintf("%c", i) }
  /^ [0-9a-f]+ / {
    for (f = 2; f <= 5 && f <= NF; f++) { if ($f !~ /^[0-9a-f]+$/) break; hex = hex $f }
  }
  END {
    for (i = 1; i < length(hex); i += 2) {
      b = substr(hex, i, 2)
      if (b == "00") break
      name = name (b in chr ? chr[b] : "?")
    }
    print name
  }' || true)
case "$link" in
  "$name.debug") ;;
  *) echo "$dll has no debug link to $name.debug (found: '$link')" >&2; exit 1 ;;
esac
debug="$dll.debug"
if [ ! -f "$debug" ]; then
  echo "$debug is missing" >&2
  exit 1
fi
if ! "$objdump" -h "$debug" | awk '{ print $2 }' | grep -qx '\.debug_info'; then
  echo "$debug has no .debug_info" >&2
  exit 1
fi
# gdb reads the DLL, follows the link and finds the function's line.
where=$("$gdb" -nx -batch -ex "file $dll" -ex "info line $function" 2>&1 || true)
case "$where" in
  *"Line "*" of \""*) ;;
  *) echo "gdb found no line for $function through $dll:" >&2; echo "$where" >&2; exit 1 ;;
esac
echo "$name: no debug sections, $(wc -c < "$dll") bytes; $name.debug $(wc -c < "$debug") bytes; gdb: $(echo "$where" | head -1)"
