# Cross build for Linux on arm64 with Debian's g++-aarch64-linux-gnu, against
# the arm64 sysroot of scripts/arm64/make-sysroot (Debian 12's arm64
# packages). Pass the sysroot as -DSTEPCHART_ARM64_SYSROOT=DIR (or in the
# environment). Tests and other built programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT STEPCHART_ARM64_SYSROOT AND DEFINED ENV{STEPCHART_ARM64_SYSROOT})
  set(STEPCHART_ARM64_SYSROOT "$ENV{STEPCHART_ARM64_SYSROOT}")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STEPCHART_ARM64_SYSROOT)
if(NOT STEPCHART_ARM64_SYSROOT)
  message(FATAL_ERROR "arm64 builds need -DSTEPCHART_ARM64_SYSROOT (see scripts/build-arm64)")
endif()

set(CMAKE_SYSROOT "${STEPCHART_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${STEPCHART_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross compiler keeps its own C and C++ headers (libc6-dev-arm64-cross,
# the same glibc and GCC releases) ahead of any sysroot; the libraries'
# headers come after them, so that libstdc++'s #include_next still finds the
# C library's.
set(arm64_include "${STEPCHART_ARM64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "-idirafter ${arm64_include}/aarch64-linux-gnu -idirafter ${arm64_include}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# The libraries' own dependencies (FLAC, Vorbis, ... under libsndfile) are
# looked for in the sysroot at link time as well.
set(arm64_libdir "${STEPCHART_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${arm64_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${arm64_libdir}")

# pkg-config sees the sysroot's .pc files and nothing of the build machine.
set(ENV{PKG_CONFIG_LIBDIR} "${arm64_libdir}/pkgconfig:${STEPCHART_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${STEPCHART_ARM64_SYSROOT}")

# Test programs (and gtest_discover_tests' listing of them) run under qemu.
find_program(STEPCHART_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${STEPCHART_QEMU_AARCH64};-L;${STEPCHART_ARM64_SYSROOT}")
