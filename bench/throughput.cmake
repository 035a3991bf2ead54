# Programs for bench/throughput: a plain decode (the baseline), the engine
# driven as one run of the program drives it, and a module renderer that
# makes long music files.
add_executable(plain_decode ${CMAKE_CURRENT_LIST_DIR}/plain_decode.cpp)
target_link_libraries(plain_decode PRIVATE PkgConfig::SNDFILE PkgConfig::MPG123 PkgConfig::OPENMPT)
add_executable(engine_run ${CMAKE_CURRENT_LIST_DIR}/engine_run.cpp)
target_link_libraries(engine_run PRIVATE stepchart_audio)
add_executable(render_module ${CMAKE_CURRENT_LIST_DIR}/render_module.cpp)
target_link_libraries(render_module PRIVATE PkgConfig::OPENMPT PkgConfig::SNDFILE)
