# Windows (mingw-w64) link settings: one stepchart.exe that runs without any
# DLL beside it. The libraries are static ones from scripts/windows/build-deps,
# found through pkg-config in the prefix that cmake/toolchain-mingw64.cmake
# points it at.

# libgcc, libstdc++ and winpthread linked in; otherwise the exe needs their
# DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

# pkg_check_modules' imported targets carry the shared-library flags; a
# static link also needs each library's own dependencies (FLAC, Ogg, Vorbis,
# Opus and LAME under libsndfile, shlwapi under libmpg123, ...), in pkg-config
# --static order.
foreach(module SNDFILE MPG123 OPENMPT FFTW3F)
  set_target_properties(PkgConfig::${module} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${${module}_STATIC_LDFLAGS}"
    INTERFACE_LINK_OPTIONS ""
    INTERFACE_COMPILE_OPTIONS "${${module}_STATIC_CFLAGS_OTHER}")
endforeach()
