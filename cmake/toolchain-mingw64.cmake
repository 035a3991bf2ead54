# Cross build for 64-bit Windows with Debian's mingw-w64, for the program
# and for the libraries scripts/windows/build-deps builds. Pass the libraries'
# prefix as -DSTEPCHART_WIN64_PREFIX=DIR (or in the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers by their full names: the plain names follow whichever
# thread model is preferred on this machine, and libopenmpt and our C++ must
# use the same one. posix has std::thread, std::mutex and thread-safe
# function-local statics, which libopenmpt expects.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT STEPCHART_WIN64_PREFIX AND DEFINED ENV{STEPCHART_WIN64_PREFIX})
  set(STEPCHART_WIN64_PREFIX "$ENV{STEPCHART_WIN64_PREFIX}")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STEPCHART_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${STEPCHART_WIN64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files and nothing of the build machine.
if(STEPCHART_WIN64_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${STEPCHART_WIN64_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
