# Shared build settings: warnings, sanitizers, export control, test framework.

add_library(netwarp_warnings INTERFACE)
if(MSVC)
  target_compile_options(netwarp_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(netwarp_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wformat=2)
  # Old-style casts are a C++ warning only.
  target_compile_options(netwarp_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C>:-Wno-old-style-cast>)
endif()

# Debug information and __FILE__ name sources relative to the project, so
# that no built file, installed ones included, carries the build's own paths.
if(NOT MSVC)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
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

# Lets a shared library export only the symbols its list names.
function(netwarp_export_only target list_file)
  if(WIN32)
    return() # dllexport marks the exports there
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
