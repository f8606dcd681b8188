wz_fuzz_target(multibyte ${CMAKE_CURRENT_SOURCE_DIR}/multibyte_fuzz.cc wzcharsets)
