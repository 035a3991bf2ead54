# Installation and the Debian package.
#
# `cmake --install <build> --prefix P` puts the program in P/bin and its
# manual page in P/share/man/man1; `cpack -G DEB` in the build folder wraps
# the same files into stepchart_<version>_<arch>.deb under /usr.

include(GNUInstallDirs)

# Manual pages are shipped gzipped (as Debian's policy asks); -n keeps the
# file's name and time out of the archive so that the package is reproducible.
find_program(STEPCHART_GZIP gzip REQUIRED)
set(stepchart_man_page ${CMAKE_CURRENT_BINARY_DIR}/stepchart.1.gz)
add_custom_command(
  OUTPUT ${stepchart_man_page}
  COMMAND ${STEPCHART_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/stepchart.1 > ${stepchart_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/stepchart.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(stepchart_man_page ALL DEPENDS ${stepchart_man_page})
# Building only the program (as ./run does) still leaves everything that
# `cmake --install` copies.
add_dependencies(stepchart stepchart_man_page)
install(FILES ${stepchart_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licence in Debian's machine-readable form, and the changelog Debian's
# policy asks of every package (gzipped like the manual page).
set(stepchart_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${stepchart_changelog}
  COMMAND ${STEPCHART_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${stepchart_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(stepchart_changelog ALL DEPENDS ${stepchart_changelog})
add_dependencies(stepchart stepchart_changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${stepchart_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stepchart)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stepchart developers <stepchart@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn a song into a dance-game step chart")
set(CPACK_PACKAGE_DESCRIPTION
    "stepchart measures a song's length and tempo, lays one row per beat over it\n\
and steps on the left or right panels where that channel is louder than a\n\
threshold. It writes my.sm, a StepMania simfile with one pump-single chart.\n\
It reads WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3/MP2/MP1, tracker modules and,\n\
through FFmpeg, M4A/AAC, ALAC, WMA, WebM/Matroska, AVI and AC-3.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps (from dpkg-dev) from the libraries
# the binary really links: libsndfile1, libmpg123-0, libopenmpt0,
# libfftw3-single3 and the C and C++ run-times.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FFmpeg is opened at run time, where dpkg-shlibdeps cannot see it: its
# packages are named here, by the majors of the headers built against (their
# sonames), no older than the installed development packages' release.
if(STEPCHART_FFMPEG_ON_DEMAND)
  set(stepchart_ffmpeg_depends "")
  foreach(library libavformat libavcodec libavutil libswresample)
    string(REGEX MATCH "^[0-9]+" major "${LIBAV_${library}_VERSION}")
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${library}-dev
                    OUTPUT_VARIABLE release RESULT_VARIABLE queried ERROR_QUIET)
    string(REGEX MATCH "^([0-9]+:)?[0-9]+\\.[0-9]+" release "${release}")
    if(queried EQUAL 0 AND release)
      list(APPEND stepchart_ffmpeg_depends "${library}${major} (>= ${release})")
    else()
      list(APPEND stepchart_ffmpeg_depends "${library}${major}")
    endif()
  endforeach()
  list(JOIN stepchart_ffmpeg_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

# A cross build (scripts/build-arm64): dpkg-shlibdeps knows only the packages
# of this machine's architecture, so that script works out the same list
# from the sysroot's shlibs files after the build and leaves it in
# shlib-depends, which cpack reads through this file.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(stepchart_cpack_cross ${CMAKE_CURRENT_BINARY_DIR}/cpack-cross.cmake)
  file(WRITE ${stepchart_cpack_cross} "
file(READ \"${CMAKE_CURRENT_BINARY_DIR}/shlib-depends\" shlib_depends)
string(STRIP \"\${shlib_depends}\" shlib_depends)
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${shlib_depends}, \${CPACK_DEBIAN_PACKAGE_DEPENDS}\")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${shlib_depends}\")
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE ${stepchart_cpack_cross})
endif()

include(CPack)
