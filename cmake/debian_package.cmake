# `cpack -G DEB` in a build folder makes one package, orvanta, with the
# command, the demo, the libraries and what building against them needs.
# Its dependencies come from dpkg-shlibdeps (package dpkg-dev), so they name
# the libraries the binaries really load.
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Event-driven PCM capture and playback components, with a command and a demo")
set(CPACK_PACKAGE_DESCRIPTION
  "TOrvantaIn records into rotating buffers and lends each filled one to its owner on the GUI thread; TOrvantaOut plays private copies of the blocks handed to it. With the orvanta command (devices, record, play, echo), the orvanta-demo window, headers, a CMake package and orvanta.pc.")
set(CPACK_PACKAGE_CONTACT "Orvanta developers <orvanta@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own shared libraries are in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src/orvanta ${PROJECT_BINARY_DIR}/src/toolkit)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
