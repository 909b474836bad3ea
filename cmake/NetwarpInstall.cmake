# Installation and the CMake package a host project finds with
# find_package(netwarp). Layout under the prefix:
#   bin/                 netwarp-host, gx_wan_emulation.exe
#   lib/                 libnetwarp.so, libtextdesk.so, libstrandkit.so
#   include/netwarp/     netwarp_abi.h, exceptions.h, textdesk.h, strandkit.h
#   share/netwarp/data/  the message catalog wan_emulation_res
#   dat/                 gx_wan_emulation.usr, the emulator's script (bin/..\dat\)
#   lib/cmake/netwarp/   the package configuration
#   lib/pkgconfig/       netwarp.pc, netwarp-abi.pc
# Everything refers to everything else relatively, so the tree can move.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NETWARP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/netwarp)
set(NETWARP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/netwarp)
set(NETWARP_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/netwarp/data)

# The stand-ins name their source folders as include paths; the installed
# targets name the installed headers instead.
set_property(TARGET strandkit textdesk PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
target_include_directories(strandkit INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/standins>
  $<INSTALL_INTERFACE:${NETWARP_INSTALL_INCLUDEDIR}>)
target_include_directories(textdesk INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/standins>
  $<INSTALL_INTERFACE:${NETWARP_INSTALL_INCLUDEDIR}>)
# The plug-in's headers reach its users through netwarp_abi, which it links.
target_include_directories(netwarp_abi INTERFACE
  $<INSTALL_INTERFACE:${NETWARP_INSTALL_INCLUDEDIR}>)

if(NOT WIN32)
  # The plug-in finds its stand-ins beside itself ($ORIGIN, the build's
  # default). The reference host links none of them (the plug-in brings
  # them), so it gets no search path: the loader finds the C++ runtime in the
  # system's cache without first trying folders of ours at every start. The
  # emulator links none of them either (and is linked statically where it
  # can be, with no dynamic section to hold a search path).
  if(TARGET netwarp-host)
    set_target_properties(netwarp-host PROPERTIES INSTALL_RPATH "")
  endif()
endif()
# The programs in bin/ (on Windows the emulator only, beside the DLLs).
foreach(program netwarp-host gx_wan_emulation)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set_target_properties(netwarp PROPERTIES EXPORT_NAME plugin)
set_target_properties(netwarp_abi PROPERTIES EXPORT_NAME abi)
install(TARGETS netwarp_abi netwarp strandkit textdesk EXPORT netwarpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/frame/netwarp_abi.h
    ${PROJECT_SOURCE_DIR}/frame/exceptions.h
    ${PROJECT_SOURCE_DIR}/standins/strandkit/strandkit.h
    ${PROJECT_SOURCE_DIR}/standins/textdesk/textdesk.h
  DESTINATION ${NETWARP_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/wan_emulation_res DESTINATION ${NETWARP_INSTALL_DATADIR})
# The plug-in starts the emulator with -usr "..\dat\gx_wan_emulation.usr",
# relative to the emulator's folder.
install(FILES ${PROJECT_SOURCE_DIR}/data/gx_wan_emulation.usr DESTINATION dat)

install(EXPORT netwarpTargets NAMESPACE netwarp:: DESTINATION ${NETWARP_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/netwarpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/netwarpConfig.cmake
  INSTALL_DESTINATION ${NETWARP_INSTALL_CMAKEDIR}
  PATH_VARS NETWARP_INSTALL_DATADIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/netwarpConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/netwarpConfig.cmake
              ${PROJECT_BINARY_DIR}/netwarpConfigVersion.cmake
  DESTINATION ${NETWARP_INSTALL_CMAKEDIR})

foreach(pc netwarp netwarp-abi)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Everything the installation takes from the build, as one target: a build
# that is only to be installed (CI's package check) builds this instead of
# every test.
add_custom_target(netwarp_shipped)
add_dependencies(netwarp_shipped netwarp strandkit textdesk netwarp_wan_script)
foreach(program netwarp-host gx_wan_emulation)
  if(TARGET ${program})
    add_dependencies(netwarp_shipped ${program})
  endif()
endforeach()
