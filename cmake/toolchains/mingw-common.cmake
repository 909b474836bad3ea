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

# How every binary links the toolchain's runtime: one choice for all modules
# of a process, since an exception thrown in one module and caught in another
# needs one unwinder that knows the frames of both.
#   static         libgcc, libstdc++ and winpthreads inside every binary; no
#                  DLL of the toolchain ships. Right for 64-bit: SEH unwinds
#                  through Windows' own tables, which see every module.
#   shared-libgcc  libgcc (the unwinder and its registry of frame tables) from
#                  libgcc_s_dw2-1.dll, which itself needs libwinpthread-1.dll;
#                  libstdc++ stays inside each binary. Needed for 32-bit:
#                  DWARF-2 unwinding finds a frame only in the registry the
#                  module registered its tables with, and a static libgcc
#                  gives each module a registry of its own.
#   shared         libstdc++-6.dll as well.
if(NETWARP_MINGW_TRIPLE MATCHES "^i686")
  set(netwarp_default_runtime shared-libgcc)
else()
  set(netwarp_default_runtime static)
endif()
set(NETWARP_MINGW_RUNTIME ${netwarp_default_runtime} CACHE STRING
  "How binaries link the mingw-w64 runtime: static, shared-libgcc or shared")
set_property(CACHE NETWARP_MINGW_RUNTIME PROPERTY STRINGS static shared-libgcc shared)
if(NETWARP_MINGW_RUNTIME STREQUAL "static")
  set(netwarp_runtime_flags "-static")
elseif(NETWARP_MINGW_RUNTIME STREQUAL "shared-libgcc")
  set(netwarp_runtime_flags "-shared-libgcc -static-libstdc++")
elseif(NETWARP_MINGW_RUNTIME STREQUAL "shared")
  set(netwarp_runtime_flags "-shared-libgcc")
else()
  message(FATAL_ERROR "NETWARP_MINGW_RUNTIME must be static, shared-libgcc or shared")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${netwarp_runtime_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${netwarp_runtime_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${netwarp_runtime_flags}")

# Test programs run through Wine (wine-run.sh), with a prefix of the build's
# own (created on first use, which takes Wine some seconds) and Wine's own
# diagnostics off. 32-bit binaries need Debian's wine32 beside wine64;
# /usr/bin/wine picks the loader that fits each program.
if(NOT DEFINED NETWARP_WINEPREFIX)
  set(NETWARP_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${NETWARP_WINEPREFIX})
