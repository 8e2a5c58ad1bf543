# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX threads
# flavour, which std::thread and std::mutex need), linked statically so that
# kivot.exe and the test programs need no DLL beyond Windows' own. The tests
# run under Wine (Debian's wine64), in a Wine prefix of the build folder's
# own, quiet, and without asking to install Mono or Gecko.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIVOT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVOT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVOT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVOT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVOT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# GoogleTest is built from Debian's googletest source package.
set(KIVOT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build with")

find_program(KIVOT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KIVOT_WINE)
  set(KIVOT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${KIVOT_WINE_PREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
      ${KIVOT_WINE})
endif()
