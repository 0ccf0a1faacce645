# What a Windows build (MinGW-w64, see cmake/mingw-*.cmake) uses instead of
# the Linux packages: the system's own sound and windows, no sound server,
# WAV files through a reader and writer of our own, and GoogleTest built from
# its sources (Debian ships them in /usr/src/googletest).
set(ORVANTA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for Windows")
if(EXISTS ${ORVANTA_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ORVANTA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)  # not our code: no warnings of ours for it
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
else()
  message(WARNING "GoogleTest sources not found in ${ORVANTA_GOOGLETEST_SOURCE}: no tests")
endif()
# Google Benchmark has no Windows build here (benchmark_FOUND stays false);
# the benchmark programs that measure the Windows build run on Linux.
# Test programs are listed when ctest runs (under Wine), not as they are built.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
