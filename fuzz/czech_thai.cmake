wz_fuzz_target(czech_thai ${CMAKE_CURRENT_SOURCE_DIR}/czech_thai_fuzz.cc wzcharsets)
