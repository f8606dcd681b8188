wz_fuzz_target(xml_reader ${CMAKE_CURRENT_SOURCE_DIR}/xml_reader_fuzz.cc wzcharsets)
