// Platform layer shared by every subsystem.
//
// The on-disk formats and the numbers that programs print were fixed on a
// 32-bit platform.  Here:
//   * a value the formats or interfaces call 32-bit is int32_t / uint32_t,
//     whatever `long` is on this machine;
//   * sizes of pointers and records are `sizeof`, never literal 4s;
//   * system constants (lock types, open flags, errno values) come from the
//     system headers by name, except the few error numbers below that the
//     tools report with their historical values.
//   * file positions stored in the formats are 32-bit; every bound test on
//     them is done in 64 bits (wz_off_t) so it cannot wrap.
//
// Built by: header only (types and constants).  Tested by: the tests of the
// modules that use it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

using uchar = unsigned char;

// Flag word taken by runtime calls as their last argument.  Each family of
// calls reads only the bits it documents; bits with equal values belong to
// different families.
using wz_flags = int;

inline constexpr wz_flags WZ_FAIL_NOT_FOUND = 1;   // report a failed open or create
inline constexpr wz_flags WZ_FAIL_SHORT_IO = 2;    // short read/write is an error (reported)
inline constexpr wz_flags WZ_ALL_OR_ERROR = 4;     // short read/write is an error; success gives 0
inline constexpr wz_flags WZ_FATAL = 8;            // report; ends the process only in allocation
inline constexpr wz_flags WZ_REPORT = 16;          // report failures through the message hook
inline constexpr wz_flags WZ_WAIT_IF_FULL = 32;    // writes: wait and retry on a full disk
inline constexpr wz_flags WZ_ZERO_FILL = 32;       // allocation: zero the new block
inline constexpr wz_flags WZ_NO_WAIT = 64;         // locks: try once, then a bounded wait
inline constexpr wz_flags WZ_ALLOW_NULL = 64;      // reallocation: a null block is a plain allocation
inline constexpr wz_flags WZ_FREE_ON_ERROR = 128;  // reallocation: free the old block on failure
inline constexpr wz_flags WZ_RESOLVE_LINK = 128;   // realpath: only resolve symbolic links
inline constexpr wz_flags WZ_NO_SIZE_CHECK = 128;
inline constexpr wz_flags WZ_KEEP_ON_ERROR = 256;  // reallocation: keep the old block on failure
inline constexpr wz_flags WZ_MAKE_BACKUP = 256;    // replace-file: keep a dated backup
inline constexpr wz_flags WZ_FULL_IO = 512;        // reads: keep reading after a short read
inline constexpr wz_flags WZ_DONT_SORT = 512;      // directory listing: leave unsorted
inline constexpr wz_flags WZ_WANT_STAT = 1024;     // directory listing: stat every entry

// Error numbers that the tools report with fixed historical values where
// Linux numbers the condition differently.  They are stored in wz_errno and
// in the error out-parameters of the text-to-number operations.
inline constexpr int WZ_ENAMETOOLONG = 78;  // temporary-file name too long
inline constexpr int WZ_EOVERFLOW = 79;     // floating-point overflow in text-to-number
inline constexpr int WZ_EILSEQ = 88;        // illegal UCS-2 sequence in text-to-number

// 64-bit signed file position used for all arithmetic on positions.
using wz_off_t = int64_t;

// Largest position a 32-bit file offset can express.
inline constexpr wz_off_t WZ_MAX_FILE_POS = 0xFFFFFFFFLL;

// Fixed size of the name buffers used throughout (names of at most 1023
// characters plus the NUL).
inline constexpr size_t WZ_NAME_LEN = 1024;
