# Cross build for 64-bit Windows with mingw-w64 on a Debian host.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCORVAN_MINGW_PREFIX=$PWD/.deps/mingw ...
# CORVAN_MINGW_PREFIX is where scripts/build-libxml2-mingw.sh installed the
# static cross libxml2. Test executables run under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVAN_MINGW_TRIPLET x86_64-w64-mingw32)

# The -posix variants: the default win32-thread compilers have no std::mutex
# or std::thread, which GoogleTest needs.
set(CMAKE_C_COMPILER ${CORVAN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVAN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVAN_MINGW_TRIPLET}-windres)

# try_compile projects get their own copy of the toolchain file; pass the
# prefix on so they see the same search roots.
set(CORVAN_MINGW_PREFIX "" CACHE PATH "Prefix of the cross-built libraries (libxml2)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVAN_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVAN_MINGW_TRIPLET})
if(CORVAN_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${CORVAN_MINGW_PREFIX}")
endif()

# Programs are the host's; libraries, headers and packages only the target's,
# so the host's libxml2 is never picked up by mistake.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindLibXml2 asks it first) must see the target's .pc files
# only, never the host's.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${CORVAN_MINGW_TRIPLET}/lib/pkgconfig")
if(CORVAN_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${CORVAN_MINGW_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()

# ctest and gtest_discover_tests run the .exe files through wine. Without
# wine the programs still build; only running them needs it.
find_program(CORVAN_WINE_PROGRAM NAMES wine wine64)
if(CORVAN_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CORVAN_WINE_PROGRAM}")
endif()
