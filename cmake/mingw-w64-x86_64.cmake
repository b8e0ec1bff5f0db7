# Cross toolchain: Debian's mingw-w64 (GCC 12) for Windows x86-64.
#
# The posix thread model is the one with std::thread and std::mutex; every
# program links statically, so no MinGW runtime DLL has to travel with it.
# The third-party libraries come from TAMBLEWICK_WIN_DEPS, the prefix
# scripts/build-windows.sh fills; CMake finds them through their pkg-config
# files there and nowhere else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 APIs; windows.h without its rarely used parts and without the
# min/max macros that break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

set(TAMBLEWICK_WIN_DEPS "$ENV{TAMBLEWICK_WIN_DEPS}" CACHE PATH "Prefix of the cross-built third-party libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TAMBLEWICK_WIN_DEPS})
# try_compile projects read this file again in the same process, without the
# cache: they get the prefix passed on, and an empty one never resets the
# environment the main project's pkg-config searches use.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMBLEWICK_WIN_DEPS)
if(TAMBLEWICK_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${TAMBLEWICK_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Tests and tools run under Wine: ctest and gtest_discover_tests go through it.
set(TAMBLEWICK_WINE_RUNNER "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" CACHE FILEPATH "Runs a Windows program under Wine")
set(CMAKE_CROSSCOMPILING_EMULATOR "${TAMBLEWICK_WINE_RUNNER}")
