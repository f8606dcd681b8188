wz_fuzz_target(page_cursor ${CMAKE_CURRENT_SOURCE_DIR}/page_cursor_fuzz.cc wzengine)
