#!/bin/sh
# Fails unless the library's dynamic symbol table defines exactly the plug-in's
# exports: its C entry point and the members, virtual table and type
# information of the exception base class.
set -eu
library=$1
expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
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
nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exports of $library differ from the allowed list (- missing, + unexpected)" >&2
  exit 1
fi
echo "exports of $library: exactly the $(wc -l < "$expected") allowed symbols"
