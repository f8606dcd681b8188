wz_fuzz_target(pack_info ${CMAKE_CURRENT_SOURCE_DIR}/pack_info_fuzz.cc wzengine)
