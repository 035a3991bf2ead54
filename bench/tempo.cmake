# The tempo driver: decodes files with libsndfile and streams them into the
# detector, for bench/tempo-accuracy.
add_executable(tempo_driver ${CMAKE_CURRENT_LIST_DIR}/tempo_driver.cpp)
target_link_libraries(tempo_driver PRIVATE stepchart_tempo PkgConfig::SNDFILE)
