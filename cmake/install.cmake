# What `cmake --install` puts under the prefix: the libraries, their headers
# under include/orvanta/, a CMake package (Orvanta::orvanta, Orvanta::toolkit),
# orvanta.pc, the orvanta command and the demo; and the Debian package.
include(CMakePackageConfigHelpers)

set(ORVANTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvanta)

install(TARGETS orvanta orvanta_toolkit EXPORT OrvantaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS orvanta_tool orvanta-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers keep the tree's layout under include/orvanta/, so that the
# quoted includes between them resolve the same way installed and in-tree.
set(include_root ${CMAKE_INSTALL_INCLUDEDIR}/orvanta)
install(FILES src/orvanta/orvanta.h DESTINATION ${include_root})
install(FILES
  src/platform/audio_format.h
  src/platform/audio_service.h
  src/platform/component.h
  src/platform/diagnostics.h
  src/platform/messages.h
  DESTINATION ${include_root}/platform)
install(DIRECTORY src/toolkit/ DESTINATION ${include_root}/toolkit
  FILES_MATCHING PATTERN "*.h" PATTERN "fltk_window.h" EXCLUDE)

install(EXPORT OrvantaTargets NAMESPACE Orvanta:: DESTINATION ${ORVANTA_CMAKE_DIR})
# A static orvanta carries libpulse and libasound (and libpipewire, when
# built with it) in its link interface; the package finds them.
if(BUILD_SHARED_LIBS)
  set(ORVANTA_STATIC_LIBS OFF)
else()
  set(ORVANTA_STATIC_LIBS ON)
endif()
configure_package_config_file(cmake/OrvantaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvantaConfig.cmake
  INSTALL_DESTINATION ${ORVANTA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvantaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/OrvantaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/OrvantaConfigVersion.cmake
  DESTINATION ${ORVANTA_CMAKE_DIR})

# orvanta.pc names the prefix that the files are installed under, which
# `cmake --install --prefix` chooses only at install time: the file is
# finished then. Only one form of the libraries is installed, so a static
# one lists what linking it needs in Requires and Libs themselves.
if(BUILD_SHARED_LIBS)
  set(ORVANTA_PC_REQUIRES "")
  set(ORVANTA_PC_LIBS "")
  set(ORVANTA_PC_TOOLKIT_LIBS "")
else()
  set(ORVANTA_PC_REQUIRES "Requires: libpulse alsa")
  if(ORVANTA_WITH_PIPEWIRE)
    string(APPEND ORVANTA_PC_REQUIRES " libpipewire-0.3")
  endif()
  set(ORVANTA_PC_LIBS " -pthread")
  get_target_property(toolkit_links orvanta_toolkit LINK_LIBRARIES)
  list(FILTER toolkit_links INCLUDE REGEX "^-")
  list(JOIN toolkit_links " " ORVANTA_PC_TOOLKIT_LIBS)
  string(PREPEND ORVANTA_PC_TOOLKIT_LIBS " ")
endif()
set(prefix "@prefix@")  # kept for the second pass, at install time
foreach(pc orvanta orvanta-toolkit)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc\" @ONLY)")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

include(cmake/debian_package.cmake)
