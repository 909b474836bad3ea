# Cross-build for Windows with Debian's mingw-w64 toolchains. Included by the
# per-architecture files, which set NETWARP_MINGW_TRIPLE first.
#
# The -posix compilers, because their libstdc++ has std::thread and
# std::mutex (on winpthreads); the -win32 ones have neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${NETWARP_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${NETWARP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NETWARP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NETWARP_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${NETWARP_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${NETWARP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthreads go into every binary, so Wine (or a
# Windows machine) needs no DLL of the toolchain beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine, with a prefix of the build's own (created on
# first use, which takes Wine some seconds) and Wine's own diagnostics off.
# 32-bit binaries need Debian's wine32 beside wine64; /usr/bin/wine picks the
# loader that fits each program.
if(NOT DEFINED NETWARP_WINEPREFIX)
  set(NETWARP_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEPREFIX=${NETWARP_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wine)
