#!/bin/sh
# Fails when the plug-in library imports anything beyond what it may reach:
# the two stand-in libraries (strandkit, textdesk), the C++ runtime, a few
# pure functions of the C library (copying, measuring and formatting text in
# memory), the toolchain's own start-up hooks, and sanitizer runtimes. A file,
# thread, process, socket or loader call showing up here means the plug-in
# reaches the world around the host.
#   check_imports.sh <library>
set -eu
library=$1
unexpected=$(nm -D --undefined-only "$library" | awk '{ print $NF }' | sed 's/@.*//' | grep -v -E \
  -e '^(mtls_alloc|mtls_free|mtls_get|mtls_set|AddResourceFile|RemoveResourceFile)$' \
  -e '^_Z(nw|na|dl|da)' -e '^_ZSt7nothrow$' -e '^_ZTVN10__cxxabiv1' \
  -e '^_ZNSt15__exception_ptr' -e '^_ZSt(17current_exception|17rethrow_exception|9terminate)' \
  -e '^__cxa_' -e '^__gxx_personality_v0$' -e '^_Unwind_' \
  -e '^(memcpy|memmove|memset|strlen|snprintf|__snprintf_chk|__memcpy_chk|__memset_chk|__stack_chk_fail)$' \
  -e '^(__gmon_start__|_ITM_registerTMCloneTable|_ITM_deregisterTMCloneTable)$' \
  -e '^__(asan|ubsan|tsan|lsan|sanitizer)_' || true)
if [ -n "$unexpected" ]; then
  echo "$library imports what the plug-in must reach only through the host:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "imports of $library: only the stand-ins, the C++ runtime and in-memory C functions"
