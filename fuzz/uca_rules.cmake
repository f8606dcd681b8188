wz_fuzz_target(uca_rules ${CMAKE_CURRENT_SOURCE_DIR}/uca_rules_fuzz.cc wzcharsets)
