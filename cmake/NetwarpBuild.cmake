# Shared build settings: warnings, sanitizers, export control, test framework.

add_library(netwarp_warnings INTERFACE)
if(MSVC)
  target_compile_options(netwarp_warnings INTERFACE /W4 $<$<BOOL:${NETWARP_WERROR}>:/WX>)
else()
  target_compile_options(netwarp_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wformat=2
    $<$<BOOL:${NETWARP_WERROR}>:-Werror>)
  # Old-style casts are a C++ warning only.
  target_compile_options(netwarp_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C>:-Wno-old-style-cast>)
  # g++ 12's -Wrestrict reports overlaps inside libstdc++'s own string code
  # (operator+ of a literal and a string, insert, replace) when optimising:
  # a false report of that compiler, fixed in g++ 13 (GCC bugs 105329,
  # 105651), which the code could only dodge by spelling every concatenation
  # some other way.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(netwarp_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endif()

# Standalone Asio, one configuration for every file that includes it. Its
# aligned allocation would otherwise depend on include order: it takes
# std::aligned_alloc only where a standard header came before Asio's own,
# so one file allocated with aligned_alloc and another freed with operator
# delete.
add_library(netwarp_asio INTERFACE)
target_compile_definitions(netwarp_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

# Debug information and __FILE__ name sources relative to the project, so
# that no built file, installed ones included, carries the build's own paths.
# The build folder is mapped without a trailing separator: it is itself the
# compilation folder that the debug information records, and a map ending in
# "/" never matches it. Sources under it become "./..."; the source folder
# keeps its plain relative names. For a build folder inside the source tree
# both maps match: g++ applies the last one given, clang the longest, so the
# build folder's map comes second and wins with either.
if(NOT MSVC)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()

# Sanitizers apply to every target, third-party test frameworks included: a
# host built without the address sanitizer cannot load a plug-in built with it.
if(NETWARP_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(NETWARP_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NETWARP_SANITIZER STREQUAL "")
  message(FATAL_ERROR "NETWARP_SANITIZER must be empty, 'address' or 'thread'")
endif()

# Windows: DLLs carry their plain names (netwarp.dll, as hosts load it), and
# a module exports exactly what its sources mark __declspec(dllexport).
if(WIN32)
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/NetwarpWindows.cmake)

# Windows: the DLL's export table and import library come from its module
# definition file (see frame/netwarp.def why) through an export file that
# dlltool makes; given one, ld ignores the exports the objects ask for.
# Nothing is exported automatically either, also not from the static runtime
# libraries linked in.
function(netwarp_windows_exports target def)
  set(exp ${CMAKE_CURRENT_BINARY_DIR}/${target}.exp)
  set(implib ${CMAKE_CURRENT_BINARY_DIR}/${target}-def.dll.a)
  add_custom_command(OUTPUT ${exp} ${implib}
    COMMAND ${CMAKE_DLLTOOL} --def ${def} --dllname $<TARGET_FILE_NAME:${target}>
      --output-exp ${exp} --output-lib ${implib}
    DEPENDS ${def} VERBATIM)
  add_custom_target(${target}_exports DEPENDS ${exp} ${implib})
  add_dependencies(${target} ${target}_exports)
  target_link_options(${target} PRIVATE ${exp} "LINKER:--exclude-all-symbols")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exp})
  # ld's own import library lists what the objects asked for; modules linking
  # the DLL must see only what it exports.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${implib} $<TARGET_LINKER_FILE:${target}> VERBATIM)
endfunction()

# Lets a shared library export only the symbols its lists name: a version
# script for ELF, a module definition file for Windows.
function(netwarp_export_only target list_file def_file)
  if(WIN32)
    netwarp_windows_exports(${target} ${def_file})
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--version-script=${list_file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
  if(NETWARP_SANITIZER STREQUAL "")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

# GoogleTest from the machine's sources, so that it is built with the same
# sanitizer flags as everything else; the prebuilt package is the fallback.
macro(netwarp_find_gtest)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Its own CMake files define the GTest:: aliases.
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endmacro()

# Windows: the core's sources once more, for the in-process unit tests. The
# shared library's objects call strandkit and textdesk through __imp_ pointers
# (dllimport), which only their import libraries provide; the tests link
# recording fakes of both into the test program instead, so their copy of the
# core declares those functions as plain ones.
function(netwarp_standalone_core name)
  get_target_property(sources netwarp_core SOURCES)
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:netwarp_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PUBLIC
    $<TARGET_PROPERTY:netwarp_core,INTERFACE_COMPILE_DEFINITIONS> STRANDKIT_STATIC TEXTDESK_STATIC)
  target_link_libraries(${name} PRIVATE netwarp_warnings)
endfunction()
