wz_fuzz_target(nisam_open ${CMAKE_CURRENT_SOURCE_DIR}/nisam_open_fuzz.cc wzengine)
