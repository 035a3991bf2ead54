stepchart_add_test(test_tempo_detector
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tempo_detector.cpp
  LIBS stepchart_tempo)
