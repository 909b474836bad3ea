# 32-bit Windows (x86) with Debian's g++-mingw-w64-i686-posix.
set(NETWARP_MINGW_TRIPLE i686-w64-mingw32)
set(NETWARP_MINGW_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
