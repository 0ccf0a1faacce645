# Cross-compiling for Windows (x86_64) with MinGW-w64 (posix threads); the
# programs and tests run under Wine.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest and gtest_discover_tests start each program through Wine: its 64-bit
# loader itself, which runs where 32-bit programs cannot (the plain `wine`
# starts the 32-bit loader first when wine32 is installed).
find_program(ORVANTA_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(ORVANTA_WINE MATCHES "wine64$")
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINELOADER=${ORVANTA_WINE} ${ORVANTA_WINE})
elseif(ORVANTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANTA_WINE})
endif()
# The MinGW runtime (libstdc++, libgcc, winpthread) goes into each program,
# so that it starts without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
