wz_fuzz_target(pack_row ${CMAKE_CURRENT_SOURCE_DIR}/pack_row_fuzz.cc wzengine)
