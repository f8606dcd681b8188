wz_fuzz_target(dyn_block ${CMAKE_CURRENT_SOURCE_DIR}/dyn_block_fuzz.cc wzengine)
