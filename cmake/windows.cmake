# Windows (mingw-w64) settings: one stepchart.exe that runs without any DLL
# beside it and computes what the Linux build computes. The libraries are
# static ones from scripts/windows/build-deps and build-ffmpeg, found through
# pkg-config in the prefix that cmake/toolchain-mingw64.cmake points it at.
if(NOT STEPCHART_WIN64_PREFIX)
  message(FATAL_ERROR "Windows builds need -DSTEPCHART_WIN64_PREFIX (see scripts/build-windows)")
endif()

# libgcc, libstdc++ and winpthread linked in; otherwise the exe needs their
# DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

# mingw-w64's math.h otherwise inlines expf, powf, sinhf and others as float
# casts of the double functions, past the glibc ones linked below.
add_compile_definitions(__CRT__NO_INLINE)

# off_t is 64 bits, as on Linux and as the libraries were built
# (scripts/windows/build-deps): mpg123's calls that take offsets are then the
# 64-bit ones.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# glibc's libm functions, ahead of mingw-w64's (third_party/glibc-math):
# an object file on every link line, before the C runtime's libraries.
set(CMAKE_CXX_STANDARD_LIBRARIES
    "\"${STEPCHART_WIN64_PREFIX}/lib/glibc-math.o\" ${CMAKE_CXX_STANDARD_LIBRARIES}")

# pkg_check_modules' imported targets carry the shared-library flags; a
# static link also needs each library's own dependencies (FLAC, Ogg, Vorbis,
# Opus and LAME under libsndfile, shlwapi under libmpg123, libswresample
# under libavcodec, ...), in pkg-config --static order.
foreach(module SNDFILE MPG123 OPENMPT FFTW3F LIBAV)
  set_target_properties(PkgConfig::${module} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${${module}_STATIC_LDFLAGS}"
    INTERFACE_LINK_OPTIONS ""
    INTERFACE_COMPILE_OPTIONS "${${module}_STATIC_CFLAGS_OTHER}")
endforeach()
