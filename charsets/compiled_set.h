// How a character set is compiled in.  A set's module (charset_<set>.cc)
// builds its operation table and one descriptor per collation with the
// constexpr makers below, naming only what sets it apart (designated
// initialisers; what it leaves out takes the value most sets have), lists
// each descriptor in the registry's compiled_collations, and declares it in
// charsets/wz_charset.h.
//
// Compiled descriptors are constinit: the registry copies each one as it
// was built at its first fill and puts that image back at every fill.
//
// Built by: header only.  Tested by: tests/charsets/registry_test.cc and the
// tests of each compiled set (tests/charsets/collation_test.cc,
// tests/charsets/ctype_8bit_test.cc, tests/charsets/latin1_map_test.cc,
// tests/charsets/cjk_collation_test.cc).
#pragma once

#include <cstdint>

#include "charsets/wz_charset.h"
#include "charsets/wz_number.h"
#include "runtime/wz_base.h"

namespace compiled_set_detail {

constexpr void take(auto*& slot, auto* generic) {
  if (slot == nullptr) slot = generic;
}

// The slots whose table-driven single-byte operation suits any set:
// trailing spaces, the 8-bit number family, fill, scan.
constexpr void take_any_set_slots(charset_handler& own) {
  take(own.lengthsp, wz_lengthsp_8bit);
  take(own.snprintf, wz_snprintf_8bit);
  take(own.long10_to_str, wz_long10_to_str_8bit);
  take(own.longlong10_to_str, wz_longlong10_to_str_8bit);
  take(own.fill, wz_fill_8bit);
  take(own.strntol, wz_strntol_8bit);
  take(own.strntoul, wz_strntoul_8bit);
  take(own.strntoll, wz_strntoll_8bit);
  take(own.strntoull, wz_strntoull_8bit);
  take(own.strntod, wz_strntod_8bit);
  take(own.strtoll10, wz_strtoll10_8bit);
  take(own.scan, wz_scan_8bit);
}

}  // namespace compiled_set_detail

// The operation table of a single-byte set.  The set names its own slots;
// every other slot takes the table-driven single-byte operation (counting,
// case through to_upper / to_lower, the 8-bit number family, fill, scan),
// except init (null: nothing to prepare) and ismbchar (null: single-byte).
// mb_wc and wc_mb have no default: each set converts in its own way.
constexpr charset_handler wz_single_byte_handler(charset_handler own) {
  using compiled_set_detail::take;
  take(own.mbcharlen, wz_mbcharlen_8bit);
  take(own.numchars, wz_numchars_8bit);
  take(own.charpos, wz_charpos_8bit);
  take(own.well_formed_len, wz_well_formed_len_8bit);
  take(own.numcells, wz_numcells_8bit);
  take(own.caseup_str, wz_caseup_str_8bit);
  take(own.casedn_str, wz_casedn_str_8bit);
  take(own.caseup, wz_caseup_8bit);
  take(own.casedn, wz_casedn_8bit);
  compiled_set_detail::take_any_set_slots(own);
  return own;
}

// The operation table of a multi-byte set.  The set names ismbchar,
// mbcharlen, numcells, mb_wc and wc_mb, and any other slot it does
// differently; every other slot takes the generic multi-byte walk (counting,
// positions, the well-formed prefix by mb_wc, case of single bytes only) or
// the single-byte operation that suits any set (trailing spaces, the number
// family, fill, scan).  init stays null: nothing to prepare.
constexpr charset_handler wz_multi_byte_handler(charset_handler own) {
  using compiled_set_detail::take;
  take(own.numchars, wz_numchars_mb);
  take(own.charpos, wz_charpos_mb);
  take(own.well_formed_len, wz_well_formed_len_mb);
  take(own.caseup_str, wz_caseup_str_mb);
  take(own.casedn_str, wz_casedn_str_mb);
  take(own.caseup, wz_caseup_mb);
  take(own.casedn, wz_casedn_mb);
  compiled_set_detail::take_any_set_slots(own);
  return own;
}

// What the compiled collations of one character set share.
struct compiled_set {
  const char* csname;
  const uchar* ctype = nullptr;  // 257 entries, indexed by byte + 1
  const uchar* to_lower = nullptr;
  const uchar* to_upper = nullptr;
  const uint16_t* tab_to_uni = nullptr;
  // A set's own from-Unicode index, for sets that have one before init.
  const uni_index_entry* tab_from_uni = nullptr;
  uint32_t mbminlen = 1;
  uint32_t mbmaxlen = 1;
  const charset_handler* cset;
};

// One compiled collation of a set: what sets it apart.
struct compiled_collation {
  uint32_t number;
  uint32_t state;                     // WZ_CS_COMPILED is added
  const char* name;
  const uchar* sort_order = nullptr;  // null: byte order
  uint32_t strxfrm_multiply = 1;
  uint16_t min_sort_char = 0;
  uint16_t max_sort_char = 0xFF;
  const collation_handler* coll;
};

// A compiled descriptor: numbers of the primary and binary collations 0,
// an empty comment, and nothing that the registry or an init operation
// builds later (state maps; the from-Unicode index, unless the set brings
// its own: an init that builds one replaces it with an equal one).
constexpr charset_descriptor wz_compiled_descriptor(const compiled_set& set,
                                                    const compiled_collation& collation) {
  return charset_descriptor{
      .number = collation.number,
      .state = collation.state | WZ_CS_COMPILED,
      .csname = set.csname,
      .name = collation.name,
      .comment = "",
      .ctype = set.ctype,
      .to_lower = set.to_lower,
      .to_upper = set.to_upper,
      .sort_order = collation.sort_order,
      .tab_to_uni = set.tab_to_uni,
      .tab_from_uni = set.tab_from_uni,
      .strxfrm_multiply = collation.strxfrm_multiply,
      .mbminlen = set.mbminlen,
      .mbmaxlen = set.mbmaxlen,
      .min_sort_char = collation.min_sort_char,
      .max_sort_char = collation.max_sort_char,
      .cset = set.cset,
      .coll = collation.coll,
  };
}
