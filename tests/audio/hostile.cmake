# Inputs that broke the engine or try to make it work without end, through
# the same sequence as the fuzzer (fuzz/exercise_engine.cpp).
stepchart_add_test(test_hostile_regressions
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_hostile_regressions.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/exercise_engine.cpp
  LIBS stepchart_audio)
target_include_directories(test_hostile_regressions PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_hostile_regressions PRIVATE
  STEPCHART_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
