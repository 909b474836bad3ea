#!/bin/sh
# Fails unless the library exports exactly the plug-in's exports: its C entry
# point and the members, virtual table and type information of the exception
# base class.
#   check_exports.sh <library>                 an ELF library: its dynamic
#                                              symbol table (nm -D)
#   check_exports.sh <library.dll> <objdump> [runtime.dll...]
#                                              a Windows DLL: its export table
#                                              (objdump -p of that toolchain),
#                                              and its imports: the stand-ins
#                                              and the toolchain's runtime
#                                              DLLs that ship beside it
set -eu
library=$1
objdump=${2:-}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
runtime_dlls="$*"
expected=$(mktemp) actual=$(mktemp) dump=$(mktemp) imports=$(mktemp) allowed=$(mktemp)
trap 'rm -f "$expected" "$actual" "$dump" "$imports" "$allowed"' EXIT
sort > "$expected" <<'LIST'
_ZN16CGxBaseExceptionC1ERKS_
_ZN16CGxBaseExceptionC1Ev
_ZN16CGxBaseExceptionC2ERKS_
_ZN16CGxBaseExceptionC2Ev
_ZN16CGxBaseExceptionD0Ev
_ZN16CGxBaseExceptionD1Ev
_ZN16CGxBaseExceptionD2Ev
_ZN16CGxBaseExceptionaSERKS_
_ZN16CGxBaseExceptiondeEv
_ZTI16CGxBaseException
_ZTS16CGxBaseException
_ZTV16CGxBaseException
wan_emulation_configure
LIST
if [ -z "$objdump" ]; then
  nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u > "$actual"
else
  "$objdump" -p "$library" > "$dump"
  # The names as GetProcAddress sees them: no leading underscore and no @n
  # suffix of __stdcall, because the entry point is __cdecl.
  awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
       inside && NF == 0 { inside = 0 }
       inside { print $NF }' "$dump" | sort > "$actual"
  if [ ! -s "$actual" ]; then
    echo "no export table found in $library" >&2
    exit 1
  fi
  # Beyond Windows itself the DLL needs the two stand-in libraries and
  # exactly the runtime DLLs that ship beside it (none where the runtime is
  # linked in): one more would be missing on a host's machine, one fewer
  # would mean the modules do not share the runtime the build says they do.
  awk '/DLL Name:/ { print tolower($3) }' "$dump" |
    grep -v -x -e kernel32.dll -e msvcrt.dll -e 'api-ms-win-.*' | sort -u > "$imports"
  printf '%s\n' strandkit.dll textdesk.dll $runtime_dlls | tr 'A-Z' 'a-z' | sort -u > "$allowed"
  if ! diff -u "$allowed" "$imports"; then
    echo "$library imports other DLLs than the stand-ins and the shipped runtime (- missing, + unexpected)" >&2
    exit 1
  fi
fi
# An abstract class never has a complete object, so a compiler may leave out
# its complete-object constructors (C1; clang does): derived classes call the
# base-object ones (C2). They may be missing, never anything else.
for optional in _ZN16CGxBaseExceptionC1ERKS_ _ZN16CGxBaseExceptionC1Ev; do
  if ! grep -qx "$optional" "$actual"; then
    grep -vx "$optional" "$expected" > "$dump"
    cp "$dump" "$expected"
  fi
done
if ! diff -u "$expected" "$actual"; then
  echo "exports of $library differ from the allowed list (- missing, + unexpected)" >&2
  exit 1
fi
echo "exports of $library: exactly the $(wc -l < "$expected") allowed symbols"
