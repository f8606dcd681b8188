wz_fuzz_target(options_file ${CMAKE_CURRENT_SOURCE_DIR}/options_file_fuzz.cc wzruntime)
