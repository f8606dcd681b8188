// Internal to torvane's checks (check.cc, check_data.cc): what the checks
// leave for each other, and their parts below the steps of torvane.h.
//
// The checks run in the order chk_size, chk_del, chk_key, chk_data_link,
// each on what the earlier ones left in the table's check record
// (torvane_check, torvane.h):
//   chk_del   sets record_checksum to the sum of the deleted fixed rows'
//             positions and key_file_blocks to key_start plus every free
//             page;
//   chk_key   adds the root and every child page to key_file_blocks, and
//             leaves in record_checksum the sum of the row positions the
//             last key checked refers to;
//   chk_data_link compares the positions of the rows it finds with that
//             sum.
// Position sums are u32 and wrap as the rows' positions do (4 GiB); every
// bound (a page's end, a block's end, a link's header) is taken in 64
// bits.
//
// A key tree is walked depth first from its root with the engine's bounded
// page walk (engine/page_walk.h): at most ISAM_MAX_TREE_DEPTH levels deep,
// each level's page and key in a buffer from the heap; every page reached
// is claimed in a map of the index file's pages, so that a child pointer
// to a page met before (a cycle, a page with two parents) is refused and a
// walk ends after at most as many pages as the file holds.
//
// Built by: programs/torvane/check.cc, programs/torvane/check_data.cc.
// Tested by: tests/torvane/check_test.cc, tests/torvane/check_data_test.cc,
// fuzz/torvane_check_fuzz.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "programs/torvane/torvane.h"

// The free-page chain of key k: 0 when it ends on all ones within the
// index file, else 1.  Prints the chain under TEST_VERBOSE.
int check_k_link(torvane_job* job, torvane_check* check, isam_info* info, uint32_t k);
// 0 + 1 + ... + n modulo 2^32; 0 for n all ones (a table without rows).
uint32_t calc_checksum(uint32_t n);
// Bytes of one key entry without packing: its segments and the data
// pointer in use.
uint32_t isam_key_length(const isam_info* info, const isam_keydef* keydef);
