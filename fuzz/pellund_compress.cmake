wz_fuzz_target(pellund_compress ${CMAKE_CURRENT_SOURCE_DIR}/pellund_compress_fuzz.cc wzpellund)
