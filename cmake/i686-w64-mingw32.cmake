# 32-bit Windows with Debian's mingw-w64 cross compiler; the programs and
# tests run under Wine.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
#
# The posix-threads variant of the compiler, because the kernel stand-in and
# GoogleTest use std::mutex and std::thread.  libgcc, libstdc++ and
# winpthreads are linked statically, so the DLLs and programs need no
# runtime DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QF_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QF_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QF_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${QF_MINGW_PREFIX}-objdump)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Only the cross toolchain's own headers and libraries; never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QF_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QF_MINGW_PREFIX}/lib/pkgconfig)

# ctest and test discovery run the programs through Wine, quietly and in a
# prefix of the build's own (scripts/build.sh creates it once, before any
# test runs, so that parallel tests never race to create it).
find_program(QF_WINE NAMES wine REQUIRED)
set(QF_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix of this build")
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEPREFIX=${QF_WINEPREFIX} WINEDEBUG=-all ${QF_WINE})
