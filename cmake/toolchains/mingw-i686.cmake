# 32-bit Windows (x86) with Debian's g++-mingw-w64-i686-posix.
set(NETWARP_MINGW_TRIPLE i686-w64-mingw32)
set(NETWARP_MINGW_PROCESSOR x86)
# Floating point in SSE2 registers, as on 64-bit and as MSVC does by default
# for x86: the x87 unit's wider intermediates otherwise give other results
# than the same double arithmetic on every other build (0.05 * 20 is then a
# little above 1, so std::ceil of it is 2). Every CPU that runs a supported
# Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
