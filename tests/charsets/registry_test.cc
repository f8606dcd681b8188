// The character-set registry: what is compiled in, the lookups by number and
// name, the messages for unknown names, readiness of loaded collations, the
// refill, and the helpers beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "charsets/cp1252_map.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "latin1/latin1_tables.h"
#include "runtime/wz_error.h"
#include "runtime/wz_filename.h"
#include "tests/support/test_support.h"

namespace {

using Message = wz_test::ReportedMessage;

// The registry, its filled flag and the configured directory are global to the process, so each
// test starts from an empty registry and the default directory and leaves the same behind. A test
// that needs a filled registry has to make a lookup first.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    charsets_dir = nullptr;
    free_charsets();
  }
  void TearDown() override {
    charsets_dir = nullptr;
    // Planted slots point at descriptors on a test's stack, which are gone after the test; a later
    // lookup must not find them.
    free_charsets();  // drop slots a test planted
  }

  // Declared before messages, because members are initialized in this order and the reference
  // below binds to the log's own list. Through it a test sees later messages and the effect of
  // clear() without asking again.
  wz_test::MessageLog log_;
  const std::vector<Message>& messages = log_.messages();
};

TEST_F(Registry, CompiledCollationsAreRegisteredAndReady) {
  struct {
    uint32_t number;
    const char* name;
    const char* csname;
    // The flags without WZ_CS_AVAILABLE and WZ_CS_READY, which the check adds, since registering
    // and looking up a collation must set both.
    uint32_t state;
    uint32_t multiply;
    uint16_t max_sort_char;
    const charset_descriptor* descriptor;
  } compiled[] = {
      // Every compiled collation, in the registry's order.
      {63, "binary", "binary", 0x31, 1, 0xFF, &wz_charset_bin},
      {8, "latin1_swedish_ci", "latin1", 0x21, 1, 0xFF, &wz_charset_latin1},
      {47, "latin1_bin", "latin1", 0x11, 1, 0xFF, &wz_charset_latin1_bin},
      {31, "latin1_german2_ci", "latin1", 0x41, 2, 0xF7, &wz_charset_latin1_german2_ci},
      {1, "big5_chinese_ci", "big5", 0x61, 1, 0xFF, &wz_charset_big5_chinese_ci},
      {84, "big5_bin", "big5", 0x11, 1, 0xFF, &wz_charset_big5_bin},
      {34, "cp1250_czech_cs", "cp1250", 0x441, 2, 0, &wz_charset_cp1250_czech_ci},
      {2, "latin2_czech_cs", "latin2", 0x441, 4, 0, &wz_charset_latin2_czech_ci},
      {19, "euckr_korean_ci", "euckr", 0x21, 1, 0xFF, &wz_charset_euckr_korean_ci},
      {85, "euckr_bin", "euckr", 0x11, 1, 0xFF, &wz_charset_euckr_bin},
      {24, "gb2312_chinese_ci", "gb2312", 0x21, 1, 0xFF, &wz_charset_gb2312_chinese_ci},
      {86, "gb2312_bin", "gb2312", 0x11, 1, 0xFF, &wz_charset_gb2312_bin},
      {28, "gbk_chinese_ci", "gbk", 0x61, 1, 0xFF, &wz_charset_gbk_chinese_ci},
      {87, "gbk_bin", "gbk", 0x11, 1, 0xFF, &wz_charset_gbk_bin},
      {13, "sjis_japanese_ci", "sjis", 0x61, 1, 0xFF, &wz_charset_sjis_japanese_ci},
      {88, "sjis_bin", "sjis", 0x11, 1, 0xFF, &wz_charset_sjis_bin},
      {18, "tis620_thai_ci", "tis620", 0x61, 4, 0, &wz_charset_tis620_thai_ci},
      {89, "tis620_bin", "tis620", 0x11, 1, 0xFF, &wz_charset_tis620_bin},  // 0 until its init
      {35, "ucs2_general_ci", "ucs2", 0xE1, 1, 0xFFFF, &wz_charset_ucs2_general_ci},
      {90, "ucs2_bin", "ucs2", 0x91, 1, 0xFFFF, &wz_charset_ucs2_bin},
      {128, "ucs2_unicode_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_general_uca},
      {129, "ucs2_icelandic_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_icelandic_uca_ci},
      {130, "ucs2_latvian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_latvian_uca_ci},
      {131, "ucs2_romanian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_romanian_uca_ci},
      {132, "ucs2_slovenian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_slovenian_uca_ci},
      {133, "ucs2_polish_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_polish_uca_ci},
      {134, "ucs2_estonian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_estonian_uca_ci},
      {135, "ucs2_spanish_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_spanish_uca_ci},
      {136, "ucs2_swedish_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_swedish_uca_ci},
      {137, "ucs2_turkish_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_turkish_uca_ci},
      {138, "ucs2_czech_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_czech_uca_ci},
      {139, "ucs2_danish_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_danish_uca_ci},
      {140, "ucs2_lithuanian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_lithuanian_uca_ci},
      {141, "ucs2_slovak_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_slovak_uca_ci},
      {142, "ucs2_spanish2_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_spanish2_uca_ci},
      {143, "ucs2_roman_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_roman_uca_ci},
      {144, "ucs2_persian_ci", "ucs2", 0xC1, 8, 0xFFFF, &wz_charset_ucs2_persian_uca_ci},
      {12, "ujis_japanese_ci", "ujis", 0x21, 1, 0xFF, &wz_charset_ujis_japanese_ci},
      {91, "ujis_bin", "ujis", 0x11, 1, 0xFF, &wz_charset_ujis_bin},
      {33, "utf8_general_ci", "utf8", 0xE1, 1, 0xFFFF, &wz_charset_utf8_general_ci},
      {83, "utf8_bin", "utf8", 0x91, 1, 0xFF, &wz_charset_utf8_bin},
      {192, "utf8_unicode_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_general_uca_ci},
      {193, "utf8_icelandic_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_icelandic_uca_ci},
      {194, "utf8_latvian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_latvian_uca_ci},
      {195, "utf8_romanian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_romanian_uca_ci},
      {196, "utf8_slovenian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_slovenian_uca_ci},
      {197, "utf8_polish_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_polish_uca_ci},
      {198, "utf8_estonian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_estonian_uca_ci},
      {199, "utf8_spanish_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_spanish_uca_ci},
      {200, "utf8_swedish_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_swedish_uca_ci},
      {201, "utf8_turkish_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_turkish_uca_ci},
      {202, "utf8_czech_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_czech_uca_ci},
      {203, "utf8_danish_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_danish_uca_ci},
      {204, "utf8_lithuanian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_lithuanian_uca_ci},
      {205, "utf8_slovak_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_slovak_uca_ci},
      {206, "utf8_spanish2_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_spanish2_uca_ci},
      {207, "utf8_roman_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_roman_uca_ci},
      {208, "utf8_persian_ci", "utf8", 0xC1, 8, 0xFFFF, &wz_charset_utf8_persian_uca_ci},
  };
  // Bytes per character, where not 1-1.
  struct mb_lengths {
    uint32_t number, min, max;
  };
  // The Unicode collation algorithm's collations are not listed here; their lengths are derived
  // from the set's name in the loop below.
  const mb_lengths multi_byte[] = {{33, 1, 3}, {83, 1, 3}, {35, 2, 2}, {90, 2, 2},
                                   {1, 1, 2},  {84, 1, 2}, {19, 1, 2}, {85, 1, 2},
                                   {24, 1, 2}, {86, 1, 2}, {28, 1, 2}, {87, 1, 2},
                                   {13, 1, 2}, {88, 1, 2}, {12, 1, 3}, {91, 1, 3}};
  for (const auto& c : compiled) {
    SCOPED_TRACE(c.name);
    // The lookup comes first because it fills the registry on the first pass and makes the
    // collation ready; the state, the maps and some sort fields checked afterwards are set only by
    // then.
    charset_descriptor* cs = get_charset_by_name(c.name, WZ_REPORT);
    // Compares addresses, not contents: the registry must hand out the static descriptor itself. A
    // failure ends the test, as the lines below read through cs.
    ASSERT_EQ(cs, c.descriptor);
    EXPECT_EQ(get_charset(c.number, WZ_REPORT), cs);
    EXPECT_EQ(all_charsets[c.number], cs);
    EXPECT_EQ(cs->number, c.number);
    EXPECT_STREQ(cs->csname, c.csname);
    EXPECT_STREQ(get_charset_name(c.number), c.name);
    EXPECT_EQ(get_collation_number(c.name), c.number);
    EXPECT_EQ(cs->state, c.state | WZ_CS_AVAILABLE | WZ_CS_READY);
    EXPECT_EQ(cs->strxfrm_multiply, c.multiply);
    EXPECT_EQ(cs->max_sort_char, c.max_sort_char);
    mb_lengths lengths{c.number, 1, 1};
    for (const mb_lengths& m : multi_byte)
      if (m.number == c.number) lengths = m;
    // The Unicode collation algorithm's collations: tab-low LIKE ranges,
    // a tailoring text (empty for the untailored two), no case maps, and
    // a ctype table only over utf8.
    const bool uca = cs->coll == &wz_collation_ucs2_uca_handler ||
                     cs->coll == &wz_collation_any_uca_handler;
    if (uca) {
      lengths = strcmp(c.csname, "ucs2") == 0 ? mb_lengths{c.number, 2, 2}
                                              : mb_lengths{c.number, 1, 3};
      EXPECT_EQ(cs->min_sort_char, 9);
      ASSERT_NE(cs->tailoring, nullptr);
      // Both sides are true or false, so the tailoring must be empty for exactly the numbers 128
      // and 192.
      EXPECT_EQ(cs->tailoring[0] == 0, c.number == 128 || c.number == 192);
      EXPECT_EQ(cs->to_lower, nullptr);
      EXPECT_EQ(cs->to_upper, nullptr);
      EXPECT_EQ(cs->ctype == nullptr, strcmp(c.csname, "ucs2") == 0);
      EXPECT_NE(cs->sort_order, nullptr);  // made by init
      EXPECT_NE(cs->sort_order_big, nullptr);
    }
    EXPECT_EQ(cs->mbminlen, lengths.min);
    EXPECT_EQ(cs->mbmaxlen, lengths.max);
    if (!uca) {
      EXPECT_EQ(cs->min_sort_char, 0);
      EXPECT_EQ(cs->tailoring, nullptr);
    }
    EXPECT_EQ(cs->primary_number, 0u);
    EXPECT_EQ(cs->binary_number, 0u);
    EXPECT_STREQ(cs->comment, "");
    // State maps are built from the classes: none without a ctype table.
    if (uca && cs->ctype == nullptr) {
      EXPECT_EQ(cs->state_map, nullptr);
      continue;
    }
    // ucs2_general_ci and ucs2_bin get here too: the missing maps are accepted just for UCS-2
    // collations with the Unicode collation algorithm's handler.
    ASSERT_NE(cs->state_map, nullptr);
    ASSERT_NE(cs->ident_map, nullptr);
  }
  int used = 0;
  for (const charset_descriptor* cs : all_charsets) used += cs != nullptr;
  // Catches a collation that is registered but absent from the table above, which the loop over
  // the table cannot notice.
  EXPECT_EQ(used, static_cast<int>(std::size(compiled)));
  EXPECT_EQ(all_charsets[0], nullptr);
  EXPECT_EQ(all_charsets[255], nullptr);
  EXPECT_EQ(compiled_charsets[0].name, nullptr);
  EXPECT_TRUE(messages.empty());
}

// Covers the lookup by collation name, the number by collation name and the number by
// character-set name, since each takes a name from the caller.
TEST_F(Registry, NamesCompareWithoutCase) {
  EXPECT_EQ(get_charset_by_name("LATIN1_SWEDISH_CI", WZ_REPORT), &wz_charset_latin1);
  EXPECT_EQ(get_collation_number("Latin1_Bin"), 47u);
  EXPECT_EQ(get_charset_number("LATIN1", WZ_CS_PRIMARY), 8u);
  EXPECT_TRUE(messages.empty());
}

// A collation matches when its set has the name and its state has the flag; of several matches the
// lowest number wins. latin1 has 8, 31 and 47 compiled, so WZ_CS_COMPILED finds 8, while
// WZ_CS_STRNXFRM finds 31. binary answers to both the primary and the binary flag.
TEST_F(Registry, LookupsByCharacterSet) {
  struct {
    const char* csname;
    uint32_t mask;
    uint32_t number;
  } cases[] = {
      {"latin1", WZ_CS_PRIMARY, 8},  {"latin1", WZ_CS_BINSORT, 47}, {"binary", WZ_CS_BINSORT, 63},
      {"binary", WZ_CS_PRIMARY, 63}, {"latin1", WZ_CS_STRNXFRM, 31}, {"latin1", WZ_CS_UNICODE, 0},
      {"latin2", WZ_CS_PRIMARY, 0},  {"latin1", WZ_CS_COMPILED, 8},  // the lowest number
      {"latin2", WZ_CS_CSSORT, 2},   {"cp1250", WZ_CS_CSSORT, 34},   {"cp1250", WZ_CS_BINSORT, 0},
      {"tis620", WZ_CS_PRIMARY, 18}, {"tis620", WZ_CS_BINSORT, 89},
      {"utf8", WZ_CS_PRIMARY, 33},   {"utf8", WZ_CS_BINSORT, 83},    {"ucs2", WZ_CS_PRIMARY, 35},
      {"ucs2", WZ_CS_BINSORT, 90},   {"utf8", WZ_CS_UNICODE, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.csname) + " mask " + std::to_string(c.mask));
    EXPECT_EQ(get_charset_number(c.csname, c.mask), c.number);
    charset_descriptor* cs = get_charset_by_csname(c.csname, c.mask, 0);
    // No match is 0 from one lookup and a null pointer from the other; mapping null to 0 lets one
    // expected column serve both.
    EXPECT_EQ(cs ? cs->number : 0u, c.number);
  }
  EXPECT_TRUE(messages.empty());  // no report asked for
}

TEST_F(Registry, UnknownNamesAreReportedWithTheIndexFile) {
  const std::string index = "/usr/share/wuzel/charsets/Index.xml";
  // The start of a valid name is not enough: latin1_swedish_ci exists, but the whole name has to
  // match.
  EXPECT_EQ(get_charset_by_name("latin1_swedish", WZ_REPORT), nullptr);
  // latin2 does have a collation, 2, but not a primary one. Failing on the flag gives the same
  // message as an unknown set.
  EXPECT_EQ(get_charset_by_csname("latin2", WZ_CS_PRIMARY, WZ_REPORT), nullptr);
  // A number has no name to show, so the message writes it as '#240' in the place of the
  // character-set name.
  EXPECT_EQ(get_charset(240, WZ_REPORT), nullptr);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].number, WZE_UNKNOWN_COLLATION);
  EXPECT_EQ(messages[0].text, "Collation 'latin1_swedish' is not a compiled collation and is "
                              "not specified in the '" + index + "' file");
  EXPECT_EQ(messages[1].number, WZE_UNKNOWN_CHARSET);
  EXPECT_EQ(messages[1].text, "Character set 'latin2' is not a compiled character set and is "
                              "not specified in the '" + index + "' file");
  EXPECT_EQ(messages[2].number, WZE_UNKNOWN_CHARSET);
  EXPECT_EQ(messages[2].text, "Character set '#240' is not a compiled character set and is "
                              "not specified in the '" + index + "' file");
  for (const Message& m : messages) EXPECT_EQ(m.flags, WZ_MSG_BELL);

  // The index file is named in the configured directory.
  log_.clear();
  // The registry was filled by the lookups above, so this also shows that the directory is read
  // when the message is made and not remembered from the fill. The missing slash is added.
  charsets_dir = "/opt/sets";
  EXPECT_EQ(get_charset_by_name("nope", WZ_REPORT), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("'/opt/sets/Index.xml'"), std::string::npos);

  // Without a report request nothing is said.
  log_.clear();
  EXPECT_EQ(get_charset_by_name("nope", 0), nullptr);
  EXPECT_EQ(get_charset(240, 0), nullptr);
  EXPECT_TRUE(messages.empty());
}

// The numbers 0, 255 and above give null without a message even though WZ_REPORT is passed, unlike
// 240 in the test before, which lies within the searched range and is reported.
TEST_F(Registry, NumbersOutsideTheSearchedSlots) {
  for (uint32_t number : {0u, 255u, 256u, 100000u}) {
    EXPECT_EQ(get_charset(number, WZ_REPORT), nullptr) << number;
    EXPECT_STREQ(get_charset_name(number), "?") << number;
  }
  // A number inside the range but with an empty slot gets the same "?". That text is no collation
  // name, so looking it up gives 0 and not the number it came from.
  EXPECT_STREQ(get_charset_name(9), "?");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(get_collation_number("?"), 0u);
}

TEST_F(Registry, DefaultCollationNeedsNoFill) {
  ASSERT_EQ(default_charset_info, &wz_charset_latin1);
  EXPECT_EQ(get_charset(8, 0), &wz_charset_latin1);
  // The order matters: SetUp left the registry unfilled, and the default collation must be
  // answered without changing that. Number 47 is the first lookup that needs the slots, so the
  // flag turns true after it.
  EXPECT_FALSE(charset_initialized.load());
  EXPECT_NE(get_charset(47, 0), nullptr);
  EXPECT_TRUE(charset_initialized.load());
}

// A collation that a definition file named: it is handed out only once
// every table its operations read is there.
TEST_F(Registry, LoadedCollationIsReadyOnlyWithAllItsTables) {
  ASSERT_EQ(get_collation_number("latin1_bin"), 47u);  // fills the registry
  // Value-initialized, so all table pointers start null and the test controls each one. The
  // registry has been filled beforehand, so that the lookups below do not start a fill after the
  // slot is planted.
  charset_descriptor loaded{};
  loaded.number = 240;
  loaded.state = WZ_CS_AVAILABLE;
  loaded.csname = "test";
  loaded.name = "test_general_ci";
  loaded.comment = "";
  loaded.cset = &wz_charset_8bit_handler;
  loaded.coll = &wz_collation_8bit_simple_ci_handler;
  loaded.mbminlen = loaded.mbmaxlen = loaded.strxfrm_multiply = 1;
  // The slot keeps the address of a local, so changes made to loaded below are seen by the next
  // lookup without planting it again.
  all_charsets[240] = &loaded;

  struct Table {
    const char* what;
    // The address of the pointer inside loaded, which lets the loop below set or clear each table
    // through one type whatever its element type is.
    const void** field;
    const void* value;
  } tables[] = {
      {"ctype", reinterpret_cast<const void**>(&loaded.ctype), ctype_latin1},
      {"to_lower", reinterpret_cast<const void**>(&loaded.to_lower), to_lower_latin1},
      {"to_upper", reinterpret_cast<const void**>(&loaded.to_upper), to_upper_latin1},
      {"sort_order", reinterpret_cast<const void**>(&loaded.sort_order), sort_order_latin1},
      {"tab_to_uni", reinterpret_cast<const void**>(&loaded.tab_to_uni), latin1_cs_to_uni},
  };
  for (const Table& missing : tables) {
    // Every pass sets all five tables again and clears one, so a refusal can be blamed on that
    // table alone and not on a leftover from the pass before.
    for (const Table& t : tables) *t.field = &t == &missing ? nullptr : t.value;
    log_.clear();
    EXPECT_EQ(get_charset_by_name("test_general_ci", WZ_REPORT), nullptr) << missing.what;
    EXPECT_EQ(loaded.state & WZ_CS_READY, 0u);
    // The set's own file (test.xml) is looked for first; it is missing.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].number, WZE_STAT);
    EXPECT_EQ(messages[1].number, WZE_UNKNOWN_COLLATION);
    // The lookup by number must refuse it as well. It may add messages, which is why the log is
    // cleared at the start of a pass.
    EXPECT_EQ(get_charset(240, WZ_REPORT), nullptr);
  }
  for (const Table& t : tables) *t.field = t.value;
  log_.clear();
  ASSERT_EQ(get_charset_by_name("test_general_ci", WZ_REPORT), &loaded);
  ASSERT_EQ(messages.size(), 1u);  // only the missing test.xml
  EXPECT_EQ(messages[0].number, WZE_STAT);
  EXPECT_NE(loaded.state & WZ_CS_READY, 0u);
  ASSERT_NE(loaded.tab_from_uni, nullptr);  // built by the set's init
  uchar byte;
  // The euro sign, U+20AC, is 80 in cp1252, so the reverse map must reach into the range where
  // cp1252 differs from ISO 8859-1. One byte of room is enough.
  EXPECT_EQ(loaded.cset->wc_mb(&loaded, 0x20AC, &byte, &byte + 1), 1);
  EXPECT_EQ(byte, 0x80);
  // A binary-flagged collation reads no sort order.
  loaded.coll = &wz_collation_8bit_bin_handler;
  loaded.sort_order = nullptr;
  // Assigning the state drops WZ_CS_READY, so the next lookup has to check the tables and run the
  // init again. Without that the missing sort order would not be tested.
  loaded.state = WZ_CS_AVAILABLE | WZ_CS_BINSORT;
  loaded.max_sort_char = 0;
  ASSERT_EQ(get_charset(240, 0), &loaded);
  EXPECT_EQ(loaded.max_sort_char, 255);  // set by its init

  // Not available: never handed out.
  loaded.state = 0;
  // All needed tables are still in place, so the refusal comes from the missing WZ_CS_AVAILABLE
  // flag.
  EXPECT_EQ(get_charset(240, 0), nullptr);
}

TEST_F(Registry, FreeCharsetsMakesTheNextLookupRefill) {
  charset_descriptor* bin = get_charset_by_name("binary", 0);
  ASSERT_NE(bin, nullptr);
  charset_descriptor planted = wz_charset_latin1_bin;
  planted.number = 241;
  planted.name = "planted";
  all_charsets[241] = &planted;
  // The registry is already filled, so this lookup uses the slots as they are and finds the
  // planted entry, which proves that its later absence comes from the refill.
  EXPECT_EQ(get_collation_number("planted"), 241u);

  free_charsets();
  EXPECT_FALSE(charset_initialized.load());
  EXPECT_EQ(get_collation_number("planted"), 0u);  // rebuilt from scratch
  EXPECT_TRUE(charset_initialized.load());
  EXPECT_EQ(all_charsets[241], nullptr);
  // Compiled descriptors are static objects that outlive a refill, so a pointer obtained before
  // free_charsets() still names the same collation afterwards.
  EXPECT_EQ(get_charset_by_name("binary", 0), bin);  // still the same descriptor
  EXPECT_NE(bin->state_map, nullptr);
}

TEST_F(Registry, ConcurrentFirstLookupsFillOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock. The elements are read only after all threads are joined.
  std::vector<charset_descriptor*> found(8);
  // SetUp emptied the registry, so these eight lookups compete for the first fill. The index is
  // captured by value because i changes while the threads run.
  for (size_t i = 0; i < found.size(); i++)
    threads.emplace_back([&found, i] { found[i] = get_charset_by_name("latin1_german2_ci", 0); });
  for (std::thread& t : threads) t.join();
  for (charset_descriptor* cs : found) EXPECT_EQ(cs, &wz_charset_latin1_german2_ci);
}

TEST_F(Registry, StateMapsClassifyBytes) {
  // The maps are built by the lookup, so reading them from the static descriptor has to come after
  // it.
  ASSERT_NE(get_charset(47, 0), nullptr);
  const charset_descriptor* cs = &wz_charset_latin1_bin;
  struct {
    uchar byte;
    uchar cls;
    // Set for the letters, the digit, '$' and '_' in this table and clear for the others. It does
    // not follow from the class: 'b', 'x' and 'n' have classes of their own and are still 1. Case
    // matters for b, where 'B' is an ordinary letter, but not for x and n.
    uchar ident;
  } cases[] = {
      {'a', 2, 1},   {'Z', 2, 1},   {0xE4, 2, 1},  {'7', 13, 1},  {' ', 25, 0},   {0xA0, 25, 0},
      {0x85, 1, 0},  {'\'', 9, 0},  {'.', 15, 0},  {'<', 8, 0},   {'#', 10, 0},   {';', 21, 0},
      {':', 22, 0},  {'\\', 18, 0}, {'/', 19, 0},  {'*', 20, 0},  {'@', 23, 0},   {'`', 26, 0},
      {'"', 32, 0},  {0, 17, 0},    {'$', 2, 1},   {'_', 2, 1},   {'!', 7, 0},    {'=', 7, 0},
      {'>', 7, 0},   {'|', 16, 0},  {'&', 16, 0},  {'b', 30, 1},  {'X', 29, 1},   {'x', 29, 1},
      {'N', 31, 1},  {'n', 31, 1},  {'B', 2, 1},   {'+', 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cs->state_map[c.byte], c.cls) << int(c.byte);
    EXPECT_EQ(cs->ident_map[c.byte], c.ident) << int(c.byte);
  }
}

TEST(CharsetsDir, EndsInASlash) {
  struct {
    const char* configured;
    std::string expected;
  } cases[] = {
      {nullptr, "/usr/share/wuzel/charsets/"},
      {"/opt/sets", "/opt/sets/"},
      {"/opt/sets/", "/opt/sets/"},
      {"rel", "rel/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured ? c.configured : "(none configured)");
    charsets_dir = c.configured;
    char buf[WZ_NAME_LEN];
    char* end = get_charsets_dir(buf);
    EXPECT_EQ(std::string(buf), c.expected);
    // The returned pointer stands on the terminating NUL, after the slash, so a caller can append
    // a file name there.
    EXPECT_EQ(end, buf + c.expected.size());
  }
  // Much longer than the buffer, so the directory must be cut, and cut early enough that the slash
  // and the NUL still fit within WZ_NAME_LEN. The 16 bytes of '#' behind that limit show an
  // overrun.
  const std::string long_dir(3000, 'd');
  charsets_dir = long_dir.c_str();
  char buf[WZ_NAME_LEN + 16];
  memset(buf, '#', sizeof buf);
  char* end = get_charsets_dir(buf);
  EXPECT_LT(static_cast<size_t>(end - buf), WZ_NAME_LEN);
  EXPECT_EQ(end[-1], '/');
  EXPECT_EQ(buf[WZ_NAME_LEN], '#');
  // The configured pointer refers to a local string, and this test has no fixture to reset it.
  charsets_dir = nullptr;
}

// A set's own file is named after the set, which comes from definition
// files: only a plain name may become a path in the definition directory.
TEST(SetFilePath, AcceptsOnlyPlainNamesThatFit) {
  charsets_dir = "/opt/sets";
  // 31 characters are the longest name accepted; the table also tries 32.
  const std::string longest(31, 'a');
  struct {
    std::string csname;
    std::string path;  // empty: refused
  } cases[] = {
      {"latin1", "/opt/sets/latin1.xml"},
      {"Cp_1250", "/opt/sets/Cp_1250.xml"},
      {longest, "/opt/sets/" + longest + ".xml"},
      {longest + "a", ""},
      {"../x", ""},
      {"a/b", ""},
      {"x.y", ""},
      {"", ""},
      {"sp ace", ""},
      {"\xE4", ""},
  };
  for (const auto& c : cases) {
    char path[WZ_NAME_LEN] = "";
    // Refused are an empty name, one that is too long, and any with a slash, dot, space or
    // non-ASCII byte. Letters of both cases, digits and the underscore pass.
    EXPECT_EQ(charset_set_file_path(path, c.csname.c_str()), !c.path.empty()) << c.csname;
    if (!c.path.empty()) {
      EXPECT_EQ(std::string(path), c.path);
    }
  }
  char path[WZ_NAME_LEN];
  EXPECT_FALSE(charset_set_file_path(path, nullptr));
  // A directory of 1016 characters and its "/" leave room for a file name of
  // six characters.
  const std::string long_dir(WZ_NAME_LEN - 8, 'd');
  // With "latin1" the file name has 10 characters and with "lll" 7, one too many. "ll.xml" has 6,
  // so 1016 + 1 + 6 = 1023 characters and the NUL fill the 1024 bytes exactly.
  charsets_dir = long_dir.c_str();
  EXPECT_FALSE(charset_set_file_path(path, "latin1"));
  EXPECT_FALSE(charset_set_file_path(path, "lll"));
  EXPECT_TRUE(charset_set_file_path(path, "ll"));  // exactly 1023 characters
  EXPECT_EQ(strlen(path), WZ_NAME_LEN - 1);
  charsets_dir = nullptr;
}

// Two collations of one character set count as the same, so latin1_swedish_ci matches
// latin1_german2_ci; binary is a different set.
TEST(CharsetSame, ComparesCharacterSets) {
  EXPECT_EQ(wz_charset_same(&wz_charset_latin1, &wz_charset_latin1), 1);
  EXPECT_EQ(wz_charset_same(&wz_charset_latin1, &wz_charset_latin1_german2_ci), 1);
  EXPECT_EQ(wz_charset_same(&wz_charset_latin1, &wz_charset_bin), 0);
}

// Returns the whole buffer with its guard bytes, not just the escaped text, so callers cut out the
// part they compare. The length, or -1 cast to size_t when the text did not fit, comes back
// through result.
std::string escape(const std::string& from, size_t to_size, size_t* result) {
  std::string to(to_size + 8, '#');
  *result = escape_string_for_wuzel(&wz_charset_latin1, to.data(), to_size, from.data(),
                                    from.size());
  EXPECT_EQ(to.substr(to_size), "########");  // nothing past the given size
  return to;
}

TEST(EscapeString, EscapesSpecialBytes) {
  size_t result;
  // The length is given because the text contains a NUL, at which a plain C string would end.
  const std::string from("a\0'\\\n\x1A", 6);
  // Twice the input plus one is the worst case, where each byte becomes a pair and the NUL
  // follows. Here 'a' stays single and the other five bytes double: 1 + 5 * 2 = 11.
  std::string to = escape(from, 2 * from.size() + 1, &result);
  EXPECT_EQ(result, 11u);
  EXPECT_EQ(to.substr(0, 12), std::string("a\\0\\'\\\\\\n\\Z\0", 12));

  to = escape("\"\r\xE4", 7, &result);
  // The quote and the carriage return become pairs, while E4, though not ASCII, is copied as one
  // byte: 2 + 2 + 1 = 5.
  EXPECT_EQ(result, 5u);
  EXPECT_EQ(to.substr(0, 6), std::string("\\\"\\r\xE4\0", 6));
}

// In a set with multi-byte characters a whole character is copied as it
// is, and a lone lead byte is escaped.  The set here: 0x81 followed by any
// byte but NUL is one character.
uint32_t test_ismbchar(const charset_descriptor*, const char* p, const char* e) {
  // Needs both bytes before the end, so a lead byte in the last position gives 0 here while
  // test_mbcharlen still gives 2 for it. Together the two answers mark a lone lead byte.
  return (e - p >= 2 && static_cast<uchar>(p[0]) == 0x81 && p[1] != 0) ? 2 : 0;
}
uint32_t test_mbcharlen(const charset_descriptor*, uint32_t c) { return c == 0x81 ? 2 : 1; }

TEST(EscapeString, KeepsMultiByteCharactersWhole) {
  charset_handler handler = *wz_charset_latin1.cset;
  handler.ismbchar = test_ismbchar;
  handler.mbcharlen = test_mbcharlen;
  charset_descriptor cs = wz_charset_latin1;
  cs.cset = &handler;
  // The quote is the second byte of a character and must stay unescaped; escaping it would split
  // the character. The result is 2 bytes for the pair, 1 for x and 2 for the escaped lone 81,
  // together 5.
  const std::string from("\x81'x\x81", 4);  // a character 81 27, then x, then a lone 81
  char to[16];
  EXPECT_EQ(escape_string_for_wuzel(&cs, to, sizeof to, from.data(), from.size()), 5u);
  EXPECT_EQ(std::string(to, 6), std::string("\x81'x\\\x81\0", 6));
  // A character that does not fit whole is left out.
  EXPECT_EQ(escape_string_for_wuzel(&cs, to, 2, from.data(), from.size()),
            static_cast<size_t>(-1));
  // Two bytes of room cannot hold the character and the NUL, so the text is left empty but still
  // terminated, and no half character remains.
  EXPECT_EQ(to[0], '\0');
}

TEST(EscapeString, NeverWritesPastTheDestination) {
  size_t result;
  // Exactly enough: 11 bytes and the NUL.
  const std::string from("a\0'\\\n\x1A", 6);
  escape(from, 12, &result);
  EXPECT_EQ(result, 11u);
  // One short: the escape pair that does not fit is left out whole.
  std::string to = escape(from, 11, &result);
  EXPECT_EQ(result, static_cast<size_t>(-1));
  // Ten bytes are usable beside the NUL. 'a' and four pairs take 9, and the last pair needs 2, so
  // it is dropped and the tenth byte is the NUL. The caller gets a terminated prefix together with
  // the error.
  EXPECT_EQ(to.substr(0, 10), std::string("a\\0\\'\\\\\\n\0", 10));
  to = escape("ab", 1, &result);
  EXPECT_EQ(result, static_cast<size_t>(-1));
  EXPECT_EQ(to[0], '\0');
  // With no room at all not even the NUL may be written; the guard check inside escape() sees to
  // that.
  escape("ab", 0, &result);
  EXPECT_EQ(result, static_cast<size_t>(-1));
  // An empty text with one byte of room is a success with length 0, unlike "ab" with the same
  // room, so the terminator's byte is enough by itself.
  to = escape("", 1, &result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(to[0], '\0');
}

}  // namespace
