# 64-bit Windows (x86-64) with Debian's g++-mingw-w64-x86-64-posix.
set(NETWARP_MINGW_TRIPLE x86_64-w64-mingw32)
set(NETWARP_MINGW_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
