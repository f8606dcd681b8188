// Where the fields of a table's index-file header lie, for tests that read
// or patch header bytes: written from the byte layout alone (as
// tests/engine/header_oracle.py reads it), never from the engine's own
// header codec, so that the two stay independent.
//
// All integers are little-endian; positions and lengths are unsigned
// 32-bit, all ones meaning "none".
//
//   0   file header (16 bytes)  magic FE FE 05, version, options u16,
//                               header, state and base lengths u16, base
//                               position u16, 2 unused
//   16  state (to byte 200)     counters, roots, free-page heads, keys in use
//   512 base (156 bytes)        at the base position the file header names
//   then per index a key definition (10 bytes) and its segments (6 bytes
//   each, the last one the end segment), then per field 4 bytes.
//
// Built by: header only.  Used by: tests/support/key_tree.cc,
// tests/support/damage.cc, tests/support/make_table_test.cc and the
// engine's tests of compressed tables and damage.
#pragma once

#include <cstddef>

namespace wz_test::isam_layout {

// File header.
inline constexpr size_t kMagic = 0;  // 3 bytes FE FE 05
inline constexpr size_t kVersion = 3;
inline constexpr size_t kOptions = 4;       // u16
inline constexpr size_t kHeaderLength = 6;  // u16
inline constexpr size_t kStateLength = 8;   // u16
inline constexpr size_t kBaseLength = 10;   // u16
inline constexpr size_t kBasePos = 12;      // u16

// State: u32 fields at their file offsets.
inline constexpr size_t kStateRecords = 16;
inline constexpr size_t kStateDeleted = 20;
inline constexpr size_t kStateDeleteLink = 24;
inline constexpr size_t kStateKeyFileLength = 28;
inline constexpr size_t kStateDataFileLength = 32;
inline constexpr size_t kStateSplit = 36;
inline constexpr size_t kStateEmptyBytes = 40;
inline constexpr size_t kStateWriterPid = 44;
inline constexpr size_t kStateWriterCount = 48;
inline constexpr size_t kStateWriterStamp = 52;
inline constexpr size_t kStateKeyRoots = 56;  // 16 x u32: index k at + 4 k
inline constexpr size_t kStateKeyFree = 120;  // 16 x u32: index k at + 4 k
inline constexpr size_t kStateCreateVersion = 192;
inline constexpr size_t kStateKeysInUse = 196;
inline constexpr size_t kStateEnd = 200;

// Base: u32 fields at their offsets from the base position.
inline constexpr size_t kBaseKeyStart = 0;
inline constexpr size_t kBaseMaxRecords = 4;
inline constexpr size_t kBaseReservedRecords = 8;
inline constexpr size_t kBaseMaxPackedLength = 12;
inline constexpr size_t kBaseMaxDataFileLength = 16;
inline constexpr size_t kBaseMaxKeyFileLength = 20;
inline constexpr size_t kBaseRecordLength = 24;
inline constexpr size_t kBaseOptions = 28;
inline constexpr size_t kBasePackedRecordLength = 32;
inline constexpr size_t kBaseMinPackedLength = 36;
inline constexpr size_t kBaseMinBlockLength = 40;
inline constexpr size_t kBaseDataPointerBytes = 44;
inline constexpr size_t kBaseChildPointerBytes = 48;
inline constexpr size_t kBaseKeys = 52;
inline constexpr size_t kBaseBlobs = 56;
inline constexpr size_t kBaseMaxBlockLength = 60;
inline constexpr size_t kBaseMaxKeyLength = 64;
inline constexpr size_t kBaseFields = 68;
inline constexpr size_t kBaseFlagBytes = 76;
inline constexpr size_t kBaseCreateTime = 80;
inline constexpr size_t kBaseCheckTime = 84;
inline constexpr size_t kBaseRowsPerKey = 88;  // 16 x u32
inline constexpr size_t kBaseSortKey = 152;
inline constexpr size_t kBaseEnd = 156;

// A key definition: flag u8, segment count u8, then u16 block length, key
// length, minimum and maximum length.
inline constexpr size_t kKeydefSize = 10;
inline constexpr size_t kKeydefFlag = 0;
inline constexpr size_t kKeydefSegments = 1;
inline constexpr size_t kKeydefBlockLength = 2;
inline constexpr size_t kKeydefKeyLength = 4;
inline constexpr size_t kKeydefMinLength = 6;
inline constexpr size_t kKeydefMaxLength = 8;

// A key segment: type u8, flag u8, start u16, length u16.
inline constexpr size_t kSegmentSize = 6;
inline constexpr size_t kSegmentType = 0;
inline constexpr size_t kSegmentFlag = 1;
inline constexpr size_t kSegmentStart = 2;
inline constexpr size_t kSegmentLength = 4;

// A field definition: type i16, length u16.
inline constexpr size_t kFieldSize = 4;
inline constexpr size_t kFieldType = 0;
inline constexpr size_t kFieldLength = 2;

}  // namespace wz_test::isam_layout
