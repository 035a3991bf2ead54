# The audio engine: small generated files, and the shared format corpus.
stepchart_add_test(test_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_engine_corpus.cpp
  LIBS stepchart_audio PkgConfig::SNDFILE)
