// The compiled Unicode collations: ucs2_unicode_ci (128) and
// utf8_unicode_ci (192) in the untailored order, and for each language one
// tailored collation of each set (ucs2 129-144, utf8 193-208), both reading
// the language's one rule text.  A tailored descriptor has no weight tables
// until its init builds them; the untailored two start with the shared
// tables and their init gives them their own copy of the page counts and
// page table.
//
// The rule texts are kept exactly as they are, with single backslashes,
// runs of blanks and missing blanks before "&".
#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/wz_uca.h"
#include "charsets/wz_unicode.h"

namespace {

// utf8 descriptors carry a ctype table of their own, equal to utf8's.
constexpr auto ctype_utf8_uca = wz_ascii_ctype(WZ_CTYPE_UPPER | WZ_CTYPE_LOWER);

// No ctype or case maps: no operation of these collations reads them.
constexpr compiled_set ucs2_uca_set = {
    .csname = "ucs2",
    .mbminlen = 2,
    .mbmaxlen = 2,
    .cset = &wz_charset_ucs2_handler,
};
// Three bytes of UTF-8 reach up to U+FFFF, so each character of this set fits the 16-bit weights
// pages and the 0xFFFF that ends LIKE ranges.
constexpr compiled_set utf8_uca_set = {
    .csname = "utf8",
    .ctype = ctype_utf8_uca.data(),
    .mbminlen = 1,
    .mbmaxlen = 3,
    .cset = &wz_charset_utf8_handler,
};

// Key bytes per source byte: a UCS-2 unit or a UTF-8 character of two
// bytes may have up to 8 weights of 2 bytes.
constexpr uint32_t kUcaMultiply = 8;
// The lowest character of LIKE ranges: the tab, which weighs least.
constexpr uint16_t kUcaMinSortChar = 9;

// Shared by both sets and evaluated at compile time. The text alone decides whether the descriptor
// starts with weight tables. The text must not be null, because its first character is read, and
// it must live as long as the descriptor, which is why the rule texts are namespace-scope arrays.
constexpr charset_descriptor uca_descriptor(const compiled_set& set, uint32_t number,
                                            const char* name, const collation_handler* coll,
                                            const char* tailoring) {
  // Only the first character is looked at: a terminator there means untailored, while the '&' that
  // opens each language's text means tailored.
  const bool untailored = tailoring[0] == 0;
  // With kUcaMultiply at 8, a 10-byte source may need a sort key of up to 80 bytes. In a LIKE
  // range built by wz_like_range_ucs2, a one-character wildcard becomes 00 09 in the minimum and
  // FF FF in the maximum, from the two sort characters set here.
  charset_descriptor cs = wz_compiled_descriptor(
      set, {
               .number = number,
               .state = WZ_CS_STRNXFRM | WZ_CS_UNICODE,
               .name = name,
               .sort_order = untailored ? uca_length : nullptr,
               .strxfrm_multiply = kUcaMultiply,
               .min_sort_char = kUcaMinSortChar,
               .max_sort_char = 0xFFFF,
               .coll = coll,
           });
  cs.tailoring = tailoring;
  // The page counts in sort_order and the page table in sort_order_big describe the same weights,
  // so both are set or neither is. Changing this condition means changing the one on sort_order
  // too.
  if (untailored) cs.sort_order_big = uca_weight;
  return cs;
}
// Set and handler are tied together here, so an entry below chooses only its number, name and
// rules and cannot pair ucs2 text with the handler used for utf8.
constexpr charset_descriptor ucs2_uca(uint32_t number, const char* name, const char* tailoring) {
  return uca_descriptor(ucs2_uca_set, number, name, &wz_collation_ucs2_uca_handler, tailoring);
}
constexpr charset_descriptor utf8_uca(uint32_t number, const char* name, const char* tailoring) {
  return uca_descriptor(utf8_uca_set, number, name, &wz_collation_any_uca_handler, tailoring);
}

constexpr char kUntailored[] = "";

// In the usual rule notation, "&" picks an existing character as the starting point, "<" adds a
// new letter after the previous one, "<<" an accent-level variant and "<<<" a case-level variant.
// The last chain therefore gives the order z, thorn, ae with a-umlaut as its variant, o-umlaut
// with o-slash as its variant, then a-ring.
constexpr char kIcelandicRules[] =
    R"(& A < \u00E1 <<< \u00C1 & D < \u00F0 <<< \u00D0 & E < \u00E9 <<< \u00C9 & I < \u00ED )"
    R"(<<< \u00CD & O < \u00F3 <<< \u00D3 & U < \u00FA <<< \u00DA & Y < \u00FD <<< \u00DD & )"
    R"(Z < \u00FE <<< \u00DE < \u00E6 <<< \u00C6 << \u00E4 <<< \u00C4 < \u00F6 <<< \u00D6 << )"
    R"(\u00F8 <<< \u00D8 < \u00E5 <<< \u00C5 )";
// U+0079 and U+0059 are plain y and Y, moved from their usual place to directly after I, so they
// come before J.
constexpr char kLatvianRules[] =
    R"(& C < \u010D <<< \u010C & G < \u0123 <<< \u0122 & I < \u0079 <<< \u0059 & K < \u0137 )"
    R"(<<< \u0136 & L < \u013C <<< \u013B & N < \u0146 <<< \u0145 & R < \u0157 <<< \u0156 & )"
    R"(S < \u0161 <<< \u0160 & Z < \u017E <<< \u017D )";
// The comma-below letters U+0219 and U+021B are the letters proper; the cedilla forms U+015F and
// U+0163 follow with "<<" and so share their places after S and T.
constexpr char kRomanianRules[] =
    R"(& A < \u0103 <<< \u0102 < \u00E2 <<< \u00C2 & I < \u00EE <<< \u00CE & S < \u0219 <<< )"
    R"(\u0218 << \u015F <<< \u015E & T < \u021B <<< \u021A << \u0163 <<< \u0162 )";
constexpr char kSlovenianRules[] =
    R"(& C < \u010D <<< \u010C & S < \u0161 <<< \u0160 & Z < \u017E <<< \u017D )";
constexpr char kPolishRules[] =
    R"(& A < \u0105 <<< \u0104 & C < \u0107 <<< \u0106 & E < \u0119 <<< \u0118 & L < \u0142 )"
    R"(<<< \u0141 & N < \u0144 <<< \u0143 & O < \u00F3 <<< \u00D3 & S < \u015B <<< \u015A & )"
    R"(Z < \u017A <<< \u0179 < \u017C <<< \u017B)";
// Moves plain z and Z (U+007A, U+005A) between s-caron and z-caron, so all of them come before T.
// The four vowels of the second chain land after W and before X.
constexpr char kEstonianRules[] =
    R"(& S < \u0161 <<< \u0160  < \u007A <<< \u005A  < \u017E <<< \u017D & W < \u00F5 <<< )"
    R"(\u00D5 < \u00E4 <<< \u00C4 < \u00F6 <<< \u00D6 < \u00FC <<< \u00DC )";
constexpr char kSpanishRules[] =
    R"(& N < \u00F1 <<< \u00D1 )";
// U-umlaut is a variant of Y, not a letter of its own, while a-ring, a-umlaut and o-umlaut become
// three letters after Z in that order.
constexpr char kSwedishRules[] =
    R"(& Y <<\u00FC <<< \u00DC & Z < \u00E5 <<< \u00C5 < \u00E4 <<< \u00C4 << \u00E6 <<< )"
    R"(\u00C6 < \u00F6 <<< \u00D6 << \u00F8 <<< \u00D8 )";
constexpr char kTurkishRules[] =
    R"(& C < \u00E7 <<< \u00C7 & G < \u011F <<< \u011E & H < \u0131 <<< \u0049 & O < \u00F6 )"
    R"(<<< \u00D6 & S < \u015F <<< \u015E & U < \u00FC <<< \u00DC )";
// "ch" is a contraction: two characters that sort as one letter between H and I. Contractions also
// affect LIKE: when wz_uca_may_contract reports c as a possible start, wz_like_range_ucs2 stops at
// it if more pattern follows, so "ca%" gives a range with no fixed prefix.
constexpr char kCzechRules[] =
    R"(& C < \u010D <<< \u010C & H <      ch <<<      Ch <<< CH& R < \u0159 <<< \u0158& S < )"
    R"(\u0161 <<< \u0160& Z < \u017E <<< \u017D)";
// The contraction "aa" is a variant of a-ring, the last letter of the chain, so words spelled with
// it sort after z and not under a.
constexpr char kDanishRules[] =
    R"(& Y << \u00FC <<< \u00DC << \u0171 <<< \u0170& Z  < \u00E6 <<< \u00C6 << \u00E4 <<< )"
    R"(\u00C4 < \u00F8 <<< \u00D8 << \u00F6 <<< \u00D6 << \u0151 <<< \u0150 < \u00E5 <<< )"
    R"(\u00C5 << aa <<<  Aa <<< AA)";
// Here "ch" follows C with "<<", so it is a variant of C and not a separate letter as in the Czech
// and Slovak texts; y is likewise a variant of I.
constexpr char kLithuanianRules[] =
    R"(& C << ch <<< Ch <<< CH< \u010D <<< \u010C& E << \u0119 <<< \u0118 << \u0117 <<< )"
    R"(\u0116& I << y <<< Y& S  < \u0161 <<< \u0160& Z  < \u017E <<< \u017D)";
constexpr char kSlovakRules[] =
    R"(& A < \u00E4 <<< \u00C4& C < \u010D <<< \u010C& H < ch <<< Ch <<< CH& O < \u00F4 <<< )"
    R"(\u00D4& S < \u0161 <<< \u0160& Z < \u017E <<< \u017D)";
// Unlike kSpanishRules, this makes "ch" and "ll" letters of their own: "cu" sorts before "ch",
// because the contraction follows all of C. "rr" is only a variant of R.
constexpr char kSpanish2Rules[] =
    R"(&C <  ch <<< Ch <<< CH&L <  ll <<< Ll <<< LL&N < \u00F1 <<< \u00D1&R << rr <<< Rr <<< )"
    R"(RR)";
constexpr char kRomanRules[] =
    R"(& I << j <<< J & V << u <<< U )";
// These scripts have no case, so each step is a "<". The order within a chain is the order of the
// letters: after U+0648 (waw) comes U+0647 (heh), the reverse of their code order. The later
// chains do the same for presentation forms, as with U+FEEE (waw) followed by U+FEE9 (heh), so
// both spellings of a letter need changing together.
constexpr char kPersianRules[] =
    R"(& \u066D < \u064E < \uFE76 < \uFE77 < \u0650 < \uFE7A < \uFE7B < \u064F < \uFE78 < )"
    R"(\uFE79 < \u064B < \uFE70 < \uFE71 < \u064D < \uFE74 < \u064C < \uFE72& \uFE7F < )"
    R"(\u0653 < \u0654 < \u0655 < \u0670& \u0669 < \u0622 < \u0627 < \u0671 < \u0621 < )"
    R"(\u0623 < \u0625 < \u0624 < \u0626& \u0642 < \u06A9 < \u0643& \u0648 < \u0647 < \u0629 )"
    R"(< \u06C0 < \u06CC < \u0649 < \u064A& \uFE80 < \uFE81 < \uFE82 < \uFE8D < \uFE8E < )"
    R"(\uFB50 < \uFB51 < \uFE80 < \uFE83 < \uFE84 < \uFE87 < \uFE88 < \uFE85 < \uFE86 < )"
    R"(\u0689 < \u068A& \uFEAE < \uFDFC& \uFED8 < \uFB8E < \uFB8F < \uFB90 < \uFB91 < \uFED9 )"
    R"(< \uFEDA < \uFEDB < \uFEDC& \uFEEE < \uFEE9 < \uFEEA < \uFEEB < \uFEEC < \uFE93 < )"
    R"(\uFE94 < \uFBA4 < \uFBA5 < \uFBFC < \uFBFD < \uFBFE < \uFBFF < \uFEEF < \uFEF0 < )"
    R"(\uFEF1 < \uFEF2 < \uFEF3 < \uFEF4 < \uFEF5 < \uFEF6 < \uFEF7 < \uFEF8 < \uFEF9 < )"
    R"(\uFEFA < \uFEFB < \uFEFC)";

}  // namespace

// These objects are constinit but not const: they are complete before any dynamic initialization
// runs, yet init can still replace their table pointers.
constinit charset_descriptor wz_charset_ucs2_general_uca =
    ucs2_uca(128, "ucs2_unicode_ci", kUntailored);
constinit charset_descriptor wz_charset_ucs2_icelandic_uca_ci =
    ucs2_uca(129, "ucs2_icelandic_ci", kIcelandicRules);
constinit charset_descriptor wz_charset_ucs2_latvian_uca_ci =
    ucs2_uca(130, "ucs2_latvian_ci", kLatvianRules);
constinit charset_descriptor wz_charset_ucs2_romanian_uca_ci =
    ucs2_uca(131, "ucs2_romanian_ci", kRomanianRules);
constinit charset_descriptor wz_charset_ucs2_slovenian_uca_ci =
    ucs2_uca(132, "ucs2_slovenian_ci", kSlovenianRules);
constinit charset_descriptor wz_charset_ucs2_polish_uca_ci =
    ucs2_uca(133, "ucs2_polish_ci", kPolishRules);
constinit charset_descriptor wz_charset_ucs2_estonian_uca_ci =
    ucs2_uca(134, "ucs2_estonian_ci", kEstonianRules);
constinit charset_descriptor wz_charset_ucs2_spanish_uca_ci =
    ucs2_uca(135, "ucs2_spanish_ci", kSpanishRules);
constinit charset_descriptor wz_charset_ucs2_swedish_uca_ci =
    ucs2_uca(136, "ucs2_swedish_ci", kSwedishRules);
constinit charset_descriptor wz_charset_ucs2_turkish_uca_ci =
    ucs2_uca(137, "ucs2_turkish_ci", kTurkishRules);
constinit charset_descriptor wz_charset_ucs2_czech_uca_ci =
    ucs2_uca(138, "ucs2_czech_ci", kCzechRules);
constinit charset_descriptor wz_charset_ucs2_danish_uca_ci =
    ucs2_uca(139, "ucs2_danish_ci", kDanishRules);
constinit charset_descriptor wz_charset_ucs2_lithuanian_uca_ci =
    ucs2_uca(140, "ucs2_lithuanian_ci", kLithuanianRules);
constinit charset_descriptor wz_charset_ucs2_slovak_uca_ci =
    ucs2_uca(141, "ucs2_slovak_ci", kSlovakRules);
constinit charset_descriptor wz_charset_ucs2_spanish2_uca_ci =
    ucs2_uca(142, "ucs2_spanish2_ci", kSpanish2Rules);
constinit charset_descriptor wz_charset_ucs2_roman_uca_ci =
    ucs2_uca(143, "ucs2_roman_ci", kRomanRules);
constinit charset_descriptor wz_charset_ucs2_persian_uca_ci =
    ucs2_uca(144, "ucs2_persian_ci", kPersianRules);

// Each utf8 number is its ucs2 counterpart plus 64: 128 becomes 192, Polish 133 becomes 197 and
// Persian 144 becomes 208. The pairs also name the same rule array, so an edit to one text changes
// the order of both collations.
constinit charset_descriptor wz_charset_utf8_general_uca_ci =
    utf8_uca(192, "utf8_unicode_ci", kUntailored);
constinit charset_descriptor wz_charset_utf8_icelandic_uca_ci =
    utf8_uca(193, "utf8_icelandic_ci", kIcelandicRules);
constinit charset_descriptor wz_charset_utf8_latvian_uca_ci =
    utf8_uca(194, "utf8_latvian_ci", kLatvianRules);
constinit charset_descriptor wz_charset_utf8_romanian_uca_ci =
    utf8_uca(195, "utf8_romanian_ci", kRomanianRules);
constinit charset_descriptor wz_charset_utf8_slovenian_uca_ci =
    utf8_uca(196, "utf8_slovenian_ci", kSlovenianRules);
constinit charset_descriptor wz_charset_utf8_polish_uca_ci =
    utf8_uca(197, "utf8_polish_ci", kPolishRules);
constinit charset_descriptor wz_charset_utf8_estonian_uca_ci =
    utf8_uca(198, "utf8_estonian_ci", kEstonianRules);
constinit charset_descriptor wz_charset_utf8_spanish_uca_ci =
    utf8_uca(199, "utf8_spanish_ci", kSpanishRules);
constinit charset_descriptor wz_charset_utf8_swedish_uca_ci =
    utf8_uca(200, "utf8_swedish_ci", kSwedishRules);
constinit charset_descriptor wz_charset_utf8_turkish_uca_ci =
    utf8_uca(201, "utf8_turkish_ci", kTurkishRules);
constinit charset_descriptor wz_charset_utf8_czech_uca_ci =
    utf8_uca(202, "utf8_czech_ci", kCzechRules);
constinit charset_descriptor wz_charset_utf8_danish_uca_ci =
    utf8_uca(203, "utf8_danish_ci", kDanishRules);
constinit charset_descriptor wz_charset_utf8_lithuanian_uca_ci =
    utf8_uca(204, "utf8_lithuanian_ci", kLithuanianRules);
constinit charset_descriptor wz_charset_utf8_slovak_uca_ci =
    utf8_uca(205, "utf8_slovak_ci", kSlovakRules);
constinit charset_descriptor wz_charset_utf8_spanish2_uca_ci =
    utf8_uca(206, "utf8_spanish2_ci", kSpanish2Rules);
constinit charset_descriptor wz_charset_utf8_roman_uca_ci =
    utf8_uca(207, "utf8_roman_ci", kRomanRules);
constinit charset_descriptor wz_charset_utf8_persian_uca_ci =
    utf8_uca(208, "utf8_persian_ci", kPersianRules);
