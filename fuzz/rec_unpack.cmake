wz_fuzz_target(rec_unpack ${CMAKE_CURRENT_SOURCE_DIR}/rec_unpack_fuzz.cc wzengine)
