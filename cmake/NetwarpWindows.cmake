# Windows builds (mingw-w64): the toolchain's runtime DLLs that ship beside
# the binaries, a version resource in each shipped DLL, and the shipped DLLs'
# debug information in separate files.
if(NOT WIN32)
  return()
endif()
include(GNUInstallDirs)

# The runtime DLLs that NETWARP_MINGW_RUNTIME (see the toolchain files) makes
# every binary import. They are copied into bin/, so that it runs as it
# stands, and installed beside the DLLs, so that a host ships them with the
# plug-in. libgcc's DLL is named after its unwinder: DWARF-2 on 32-bit,
# SEH on 64-bit.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(netwarp_libgcc_dll libgcc_s_dw2-1.dll)
else()
  set(netwarp_libgcc_dll libgcc_s_seh-1.dll)
endif()
if(NOT DEFINED NETWARP_MINGW_RUNTIME OR NETWARP_MINGW_RUNTIME STREQUAL "static")
  set(netwarp_runtime_names "")
elseif(NETWARP_MINGW_RUNTIME STREQUAL "shared-libgcc")
  set(netwarp_runtime_names ${netwarp_libgcc_dll} libwinpthread-1.dll)
else()
  set(netwarp_runtime_names ${netwarp_libgcc_dll} libwinpthread-1.dll libstdc++-6.dll)
endif()

set(NETWARP_WINDOWS_RUNTIME_DLLS "")
foreach(name IN LISTS netwarp_runtime_names)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler prints the bare name back when it has no such file.
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name}, which NETWARP_MINGW_RUNTIME=${NETWARP_MINGW_RUNTIME} needs")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND NETWARP_WINDOWS_RUNTIME_DLLS ${path})
endforeach()
set(NETWARP_WINDOWS_RUNTIME_NAMES ${netwarp_runtime_names})

if(NETWARP_WINDOWS_RUNTIME_DLLS)
  set(copies "")
  foreach(path IN LISTS NETWARP_WINDOWS_RUNTIME_DLLS)
    get_filename_component(name ${path} NAME)
    set(copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${copy}
      DEPENDS ${path} VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(netwarp_windows_runtime ALL DEPENDS ${copies})
  install(FILES ${NETWARP_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The DLLs that ship, with the description their version resource gives.
set(NETWARP_WINDOWS_SHIPPED_DLLS netwarp strandkit textdesk)
set(netwarp_description_netwarp "netwarp WAN emulation plug-in")
set(netwarp_description_strandkit "netwarp per-thread storage library")
set(netwarp_description_textdesk "netwarp message catalog library")

# The project's version as the four numbers of a version resource.
set(NETWARP_WINDOWS_VERSION "")
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND NETWARP_WINDOWS_VERSION 0)
  else()
    list(APPEND NETWARP_WINDOWS_VERSION ${PROJECT_VERSION_${part}})
  endif()
endforeach()

# A VS_VERSIONINFO resource, with file and product version from the project's
# version, compiled by the toolchain's windres into the DLL.
function(netwarp_windows_version_resource target description)
  list(JOIN NETWARP_WINDOWS_VERSION "," NETWARP_RC_VERSION_WORDS)
  list(JOIN NETWARP_WINDOWS_VERSION "." NETWARP_RC_VERSION_TEXT)
  set(NETWARP_RC_DESCRIPTION "${description}")
  set(NETWARP_RC_INTERNAL_NAME ${target})
  set(NETWARP_RC_ORIGINAL_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
  set(rc ${PROJECT_BINARY_DIR}/windows/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Moves the DLL's debug information into <dll>.debug beside it, leaving a
# debug link that gdb follows (it looks beside the DLL and in .debug/ there),
# so that the DLL that ships is small; the debug file is installed apart.
# A step of its own after the link, as the DLL's own post-build step can only
# be added in the folder that defines the DLL.
function(netwarp_windows_split_debug target)
  set(dll $<TARGET_FILE:${target}>)
  set(stamp ${PROJECT_BINARY_DIR}/windows/${target}.split)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=${dll}
      -P ${PROJECT_SOURCE_DIR}/cmake/windows/split_debug.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/windows/split_debug.cmake
    COMMENT "Splitting the debug information off ${target}" VERBATIM)
  add_custom_target(${target}_split_debug ALL DEPENDS ${stamp})
  # A build without debug information has no debug file to install.
  install(FILES ${dll}.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug OPTIONAL)
endfunction()

# The shipped DLLs are defined after this file is read; this runs once the
# top-level CMakeLists.txt is done.
function(netwarp_windows_finish)
  foreach(target IN LISTS NETWARP_WINDOWS_SHIPPED_DLLS)
    if(NOT TARGET ${target})
      continue()
    endif()
    netwarp_windows_version_resource(${target} "${netwarp_description_${target}}")
    netwarp_windows_split_debug(${target})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL netwarp_windows_finish)
