wz_fuzz_target(log_entry ${CMAKE_CURRENT_SOURCE_DIR}/log_entry_fuzz.cc wzengine)
