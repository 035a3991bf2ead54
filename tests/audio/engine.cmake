# The audio engine: small files written by the tests themselves, and the
# project's test audio in every format (make-test-audio).
stepchart_add_test(test_engine AUDIO
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_engine_formats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_ffmpeg_conversion.cpp
  LIBS stepchart_audio stepchart_tempo PkgConfig::SNDFILE PkgConfig::LIBAV)
target_compile_definitions(test_engine PRIVATE
  STEPCHART_FORMATS_ROOT="${STEPCHART_TEST_AUDIO_DIR}"
  STEPCHART_FORMATS_TABLE="${PROJECT_SOURCE_DIR}/tests/fixtures/test-audio.tsv")

# The corpus sweep: the same checks over every file of the shared corpus's
# formats.tsv, when that corpus is there.
if(STEPCHART_CORPUS_SWEEP)
  stepchart_add_test(test_corpus_sweep
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_engine_formats.cpp
    LIBS stepchart_audio stepchart_tempo PkgConfig::SNDFILE
    LABELS corpus)
  target_compile_definitions(test_corpus_sweep PRIVATE
    STEPCHART_CORPUS_SWEEP
    STEPCHART_FORMATS_ROOT="${STEPCHART_CORPUS_DIR}/formats"
    STEPCHART_FORMATS_TABLE="${STEPCHART_CORPUS_DIR}/formats/formats.tsv")
endif()
