wz_fuzz_target(charset_loader ${CMAKE_CURRENT_SOURCE_DIR}/charset_loader_fuzz.cc wzcharsets)
