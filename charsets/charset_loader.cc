// The definition-file loader: XML events to filled descriptors, and the
// registry's callback that turns each finished collation into a slot of
// all_charsets.
//
// The loader keeps one charset_loader per parse.  Its descriptor's table
// fields point into the loader's own buffers; the registry copies what it
// keeps into the once-only arena.
#include "charsets/charset_loader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "charsets/wz_number.h"
#include "charsets/wz_uca.h"
#include "charsets/xml_reader.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_strings.h"

namespace {

// Longest value kept in each buffer (the buffer holds one more for the NUL).
constexpr size_t kNameLength = 31;
constexpr size_t kCommentLength = 63;
constexpr size_t kRuleLength = 15;
constexpr size_t kTailoringSize = 128;
// A rule is appended only while this much room is left: " <<< " and 15
// characters of the rule, with the NUL.
constexpr int32_t kRuleRoom = 20;

struct charset_loader {
  char csname[kNameLength + 1];
  char name[kNameLength + 1];
  uchar ctype[257];
  uchar to_lower[256];
  uchar to_upper[256];
  uchar sort_order[256];
  uint16_t tab_to_uni[256];
  char comment[kCommentLength + 1];
  char tailoring[kTailoringSize];
  int32_t tailoring_length;
  charset_descriptor cs;
  wz_add_collation_fn add_collation;
};

// Section codes: what the text at a path means.
enum charset_section : int {
  SEC_UNKNOWN = 0,
  SEC_IGNORED = 1,
  SEC_COLLATION_ID = 2,
  SEC_CSNAME = 3,
  SEC_FAMILY = 4,
  SEC_ORDER = 5,
  SEC_COLLATION_NAME = 6,
  SEC_FLAG = 7,
  SEC_CHARSET = 8,
  SEC_COLLATION = 9,
  SEC_UPPER_MAP = 10,
  SEC_LOWER_MAP = 11,
  SEC_UNI_MAP = 12,
  SEC_SORT_MAP = 13,
  SEC_CTYPE_MAP = 14,
  SEC_PRIMARY_ID = 15,
  SEC_BINARY_ID = 16,
  SEC_DESCRIPTION = 17,
  SEC_RESET = 18,
  SEC_RULE_P = 19,
  SEC_RULE_S = 20,
  SEC_RULE_T = 21,
};

struct section_row {
  charset_section code;
  const char* path;
};

// Looked up in this order: the first row whose path begins with the path
// asked for wins, so text directly inside rules counts as a reset rule and
// an unknown shorter path falls on the first row it begins.
constexpr section_row sec[] = {
    {SEC_IGNORED, "xml"},
    {SEC_IGNORED, "xml.version"},
    {SEC_IGNORED, "xml.encoding"},
    {SEC_IGNORED, "charsets"},
    {SEC_IGNORED, "charsets.max-id"},
    {SEC_CHARSET, "charsets.charset"},
    {SEC_PRIMARY_ID, "charsets.charset.primary-id"},
    {SEC_BINARY_ID, "charsets.charset.binary-id"},
    {SEC_CSNAME, "charsets.charset.name"},
    {SEC_FAMILY, "charsets.charset.family"},
    {SEC_DESCRIPTION, "charsets.charset.description"},
    {SEC_IGNORED, "charsets.charset.alias"},
    {SEC_IGNORED, "charsets.charset.ctype"},
    {SEC_CTYPE_MAP, "charsets.charset.ctype.map"},
    {SEC_IGNORED, "charsets.charset.upper"},
    {SEC_UPPER_MAP, "charsets.charset.upper.map"},
    {SEC_IGNORED, "charsets.charset.lower"},
    {SEC_LOWER_MAP, "charsets.charset.lower.map"},
    {SEC_IGNORED, "charsets.charset.unicode"},
    {SEC_UNI_MAP, "charsets.charset.unicode.map"},
    {SEC_COLLATION, "charsets.charset.collation"},
    {SEC_COLLATION_NAME, "charsets.charset.collation.name"},
    {SEC_COLLATION_ID, "charsets.charset.collation.id"},
    {SEC_ORDER, "charsets.charset.collation.order"},
    {SEC_FLAG, "charsets.charset.collation.flag"},
    {SEC_SORT_MAP, "charsets.charset.collation.map"},
    {SEC_RESET, "charsets.charset.collation.rules.reset"},
    {SEC_RULE_P, "charsets.charset.collation.rules.p"},
    {SEC_RULE_S, "charsets.charset.collation.rules.s"},
    {SEC_RULE_T, "charsets.charset.collation.rules.t"},
};

charset_section section_of(const char* path, size_t length) {
  for (const section_row& row : sec) {
    if (strlen(row.path) >= length && memcmp(row.path, path, length) == 0) return row.code;
  }
  return SEC_UNKNOWN;
}

charset_loader* loader_of(xml_parser* p) { return static_cast<charset_loader*>(p->user_data); }

// Number conversions go through the single-byte conversions of latin1,
// which saturate at the 32-bit limits instead of overflowing.
const charset_descriptor* number_charset() { return &wz_charset_latin1; }

uint32_t clamp_length(size_t length) {
  return static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
}

// A decimal id.  Text that is no number gives 0; a negative or too large
// value lands outside 0..255 (a negative one through the unsigned
// conversion), where the registry skips it.
uint32_t decimal_value(const char* text, size_t length) {
  char* end;
  int error;
  const int32_t value =
      wz_strntol_8bit(number_charset(), text, clamp_length(length), 10, &end, &error);
  return static_cast<uint32_t>(value);
}

bool is_map_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Converts each blank-separated piece of the text into the next entry of
// the buffer, stopping when the buffer is full; a map with fewer values
// leaves the rest as it was.  Returns the buffer.
template <typename T, size_t N, typename Convert>
const T* fill_map(T (&buffer)[N], const char* text, size_t length, Convert convert) {
  const char* const end = text + length;
  const char* s = text;
  for (size_t i = 0; i < N; i++) {
    while (s < end && is_map_separator(*s)) s++;
    if (s == end) break;
    const char* piece = s;
    while (s < end && !is_map_separator(*s)) s++;
    buffer[i] = convert(piece, clamp_length(static_cast<size_t>(s - piece)));
  }
  return buffer;
}

// Bytes are read as unsigned hexadecimal numbers, 16-bit values as signed
// ones; the low bits are kept.
template <size_t N>
const uchar* fill_uchar(uchar (&buffer)[N], const char* text, size_t length) {
  return fill_map(buffer, text, length, [](const char* piece, uint32_t n) {
    char* end;
    int error;
    return static_cast<uchar>(wz_strntoul_8bit(number_charset(), piece, n, 16, &end, &error));
  });
}

template <size_t N>
const uint16_t* fill_uint16(uint16_t (&buffer)[N], const char* text, size_t length) {
  return fill_map(buffer, text, length, [](const char* piece, uint32_t n) {
    char* end;
    int error;
    return static_cast<uint16_t>(wz_strntol_8bit(number_charset(), piece, n, 16, &end, &error));
  });
}

// Copies a value cut to max_length characters into a buffer of
// max_length + 1.
const char* copy_cut(char* buffer, size_t max_length, const char* text, size_t length) {
  strmake(buffer, text, std::min(length, max_length));
  return buffer;
}

// Appends " <relation> <characters>" while the tailoring has room.
void add_rule(charset_loader* loader, const char* relation, const char* text, size_t length) {
  char rule[kRuleLength + 1];
  copy_cut(rule, kRuleLength, text, length);
  loader->cs.tailoring = loader->tailoring;
  if (loader->tailoring_length + kRuleRoom >= static_cast<int32_t>(kTailoringSize)) return;
  char* to = loader->tailoring + loader->tailoring_length;
  const size_t room = kTailoringSize - static_cast<size_t>(loader->tailoring_length);
  loader->tailoring_length += static_cast<int32_t>(wz_snprintf(to, room, " %s %s", relation, rule));
}

// A flag word names a state bit when it is a prefix of the bit's name (so
// an empty word means primary).
uint32_t flag_bit(const char* text, size_t length) {
  static constexpr struct {
    const char* word;
    uint32_t bit;
  } flags[] = {{"primary", WZ_CS_PRIMARY}, {"binary", WZ_CS_BINSORT}, {"compiled", WZ_CS_COMPILED}};
  for (const auto& f : flags)
    if (length <= strlen(f.word) && memcmp(f.word, text, length) == 0) return f.bit;
  return 0;
}

// Starts a new set: nothing of the previous set survives, map buffers
// included.
void start_charset(charset_loader* loader) {
  const wz_add_collation_fn add = loader->add_collation;
  *loader = charset_loader{};
  loader->add_collation = add;
}

// Starts a new collation of the current set: the set's names, description,
// maps and primary and binary numbers stay; what belongs to one collation
// goes.
void start_collation(charset_loader* loader) {
  charset_descriptor& cs = loader->cs;
  cs.number = 0;
  cs.state = 0;
  cs.name = nullptr;
  cs.sort_order = nullptr;
  cs.tailoring = nullptr;
  memset(loader->name, 0, sizeof(loader->name));
  memset(loader->sort_order, 0, sizeof(loader->sort_order));
  memset(loader->tailoring, 0, sizeof(loader->tailoring));
  loader->tailoring_length = 0;
}

int cs_enter(xml_parser* p, const char* path, size_t length) {
  charset_loader* loader = loader_of(p);
  switch (section_of(path, length)) {
    case SEC_CHARSET: start_charset(loader); break;
    case SEC_COLLATION: start_collation(loader); break;
    default: break;
  }
  return 0;
}

int cs_value(xml_parser* p, const char* text, size_t length) {
  charset_loader* loader = loader_of(p);
  charset_descriptor& cs = loader->cs;
  switch (section_of(p->attr, static_cast<size_t>(p->attrend - p->attr))) {
    case SEC_COLLATION_ID: cs.number = decimal_value(text, length); break;
    case SEC_PRIMARY_ID: cs.primary_number = decimal_value(text, length); break;
    case SEC_BINARY_ID: cs.binary_number = decimal_value(text, length); break;
    case SEC_CSNAME: cs.csname = copy_cut(loader->csname, kNameLength, text, length); break;
    case SEC_COLLATION_NAME: cs.name = copy_cut(loader->name, kNameLength, text, length); break;
    case SEC_DESCRIPTION:
      cs.comment = copy_cut(loader->comment, kCommentLength, text, length);
      break;
    case SEC_FLAG: cs.state |= flag_bit(text, length); break;
    case SEC_UPPER_MAP: cs.to_upper = fill_uchar(loader->to_upper, text, length); break;
    case SEC_LOWER_MAP: cs.to_lower = fill_uchar(loader->to_lower, text, length); break;
    case SEC_SORT_MAP: cs.sort_order = fill_uchar(loader->sort_order, text, length); break;
    case SEC_CTYPE_MAP: cs.ctype = fill_uchar(loader->ctype, text, length); break;
    case SEC_UNI_MAP: cs.tab_to_uni = fill_uint16(loader->tab_to_uni, text, length); break;
    case SEC_RESET: add_rule(loader, "&", text, length); break;
    case SEC_RULE_P: add_rule(loader, "<", text, length); break;
    case SEC_RULE_S: add_rule(loader, "<<", text, length); break;
    case SEC_RULE_T: add_rule(loader, "<<<", text, length); break;
    default: break;
  }
  return 0;
}

int cs_leave(xml_parser* p, const char* path, size_t length) {
  charset_loader* loader = loader_of(p);
  if (section_of(path, length) == SEC_COLLATION) return loader->add_collation(&loader->cs);
  return 0;
}

// --- registration -----------------------------------------------------------

char* arena_strdup(const char* text) { return wz_once_strdup(text, WZ_REPORT); }

// Copies what the loader has into the slot; 1 when memory ran out (what
// was copied so far stays).
int cs_copy_data(charset_descriptor* to, const charset_descriptor* from) {
  if (from->number != 0) to->number = from->number;
  if (from->csname != nullptr && !(to->csname = arena_strdup(from->csname))) return 1;
  if (from->name != nullptr && !(to->name = arena_strdup(from->name))) return 1;
  if (from->comment != nullptr && !(to->comment = arena_strdup(from->comment))) return 1;
  if (from->ctype != nullptr) {
    if (!(to->ctype = static_cast<const uchar*>(wz_once_memdup(from->ctype, 257, WZ_REPORT))))
      return 1;
    if (init_state_maps(to)) return 1;
  }
  if (from->to_lower != nullptr &&
      !(to->to_lower = static_cast<const uchar*>(wz_once_memdup(from->to_lower, 256, WZ_REPORT))))
    return 1;
  if (from->to_upper != nullptr &&
      !(to->to_upper = static_cast<const uchar*>(wz_once_memdup(from->to_upper, 256, WZ_REPORT))))
    return 1;
  if (from->sort_order != nullptr &&
      !(to->sort_order =
            static_cast<const uchar*>(wz_once_memdup(from->sort_order, 256, WZ_REPORT))))
    return 1;
  if (from->tab_to_uni != nullptr &&
      !(to->tab_to_uni = static_cast<const uint16_t*>(
            wz_once_memdup(from->tab_to_uni, 256 * sizeof(uint16_t), WZ_REPORT))))
    return 1;
  if (from->tailoring != nullptr && !(to->tailoring = arena_strdup(from->tailoring))) return 1;
  return 0;
}

// The operation tables of every single-byte set read from a file.  One
// byte is one character and makes one byte of a sort key.
void simple_cs_init_functions(charset_descriptor* cs) {
  cs->cset = &wz_charset_8bit_handler;
  cs->coll = (cs->state & WZ_CS_BINSORT) ? &wz_collation_8bit_bin_handler
                                         : &wz_collation_8bit_simple_ci_handler;
  cs->strxfrm_multiply = 1;
  cs->mbminlen = 1;
  cs->mbmaxlen = 1;
}

bool simple_cs_is_full(const charset_descriptor* cs) {
  return cs->csname != nullptr && cs->tab_to_uni != nullptr && cs->ctype != nullptr &&
         cs->to_upper != nullptr && cs->to_lower != nullptr && cs->number != 0 &&
         cs->name != nullptr && (cs->sort_order != nullptr || (cs->state & WZ_CS_BINSORT));
}

}  // namespace

int add_collation(charset_descriptor* loaded) {
  if (loaded->name == nullptr) return 0;
  uint32_t number = loaded->number;
  if (number == 0) number = wz_collation_number_unfilled(loaded->name);
  if (number == 0 || number >= WZ_ALL_CHARSETS_SIZE) return 0;

  charset_descriptor* slot = all_charsets[number];
  if (slot == nullptr) {
    slot = static_cast<charset_descriptor*>(wz_once_alloc(sizeof(charset_descriptor), 0));
    if (slot == nullptr) return 1;
    *slot = charset_descriptor{};
    all_charsets[number] = slot;
  }

  // Only a compiled descriptor is compiled: a file cannot claim it.
  uint32_t state = loaded->state & ~WZ_CS_COMPILED;
  if (number == loaded->primary_number) state |= WZ_CS_PRIMARY;
  if (number == loaded->binary_number) state |= WZ_CS_BINSORT;
  slot->state |= state;

  if (slot->state & WZ_CS_COMPILED) {
    // A compiled collation named again: only its number, names and
    // description change.
    slot->number = number;
    if (loaded->comment != nullptr && !(slot->comment = arena_strdup(loaded->comment))) return 1;
    if (loaded->csname != nullptr && !(slot->csname = arena_strdup(loaded->csname))) return 1;
    if (!(slot->name = arena_strdup(loaded->name))) return 1;
    return 0;
  }

  if (cs_copy_data(slot, loaded)) return 1;
  slot->number = number;
  if (loaded->csname == nullptr || strcmp(loaded->csname, "ucs2") != 0) {
    simple_cs_init_functions(slot);
    if (simple_cs_is_full(slot)) slot->state |= WZ_CS_LOADED;
    slot->state |= WZ_CS_AVAILABLE;
    const uchar* order = slot->sort_order;
    if (order != nullptr && order[uchar{'A'}] < order[uchar{'a'}] &&
        order[uchar{'a'}] < order[uchar{'B'}])
      slot->state |= WZ_CS_CSSORT;
  } else {
    // A user-defined Unicode collation over UCS-2, ordered by its file's
    // rules (its init builds the tables from them).  Its keys hold up to 8
    // bytes per source byte, so the engine must compare them with
    // strnncoll rather than store same-length images.
    const charset_descriptor& model = wz_charset_ucs2_general_uca;
    slot->cset = model.cset;
    slot->coll = model.coll;
    slot->strxfrm_multiply = model.strxfrm_multiply;
    slot->min_sort_char = model.min_sort_char;
    slot->max_sort_char = model.max_sort_char;
    slot->mbminlen = 2;
    slot->mbmaxlen = 2;
    slot->state |= WZ_CS_LOADED | WZ_CS_AVAILABLE | WZ_CS_STRNXFRM | WZ_CS_UNICODE;
  }
  return 0;
}

namespace {

// The size of a regular file; a failed status reports runtime message 13
// when the flags ask for it.
bool regular_file_size(const char* path, wz_flags flags, size_t* size) {
  struct stat st;
  if (wz_stat(path, &st, flags) == nullptr) return false;
  // A directory, a pipe or a device is no definition file (a pipe could
  // block the open for ever).
  if (!S_ISREG(st.st_mode)) return false;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

}  // namespace

int wz_parse_charset_xml(const char* text, size_t length, wz_add_collation_fn add) {
  charset_loader loader{};
  loader.add_collation = add;
  xml_parser p;
  wz_xml_parser_create(&p);
  wz_xml_set_enter_handler(&p, cs_enter);
  wz_xml_set_value_handler(&p, cs_value);
  wz_xml_set_leave_handler(&p, cs_leave);
  wz_xml_set_user_data(&p, &loader);
  const int rc = wz_xml_parse(&p, text, length) ? 1 : 0;
  wz_xml_parser_free(&p);
  return rc;
}

int wz_read_charset_file(const char* path, wz_flags flags) {
  size_t size;
  if (!regular_file_size(path, flags, &size) || size > WZ_MAX_CHARSET_FILE) return 1;
  auto* buffer = static_cast<uchar*>(wz_malloc(size, flags));
  if (buffer == nullptr) return 1;
  // Non-blocking, so a file swapped for a pipe since its status was taken
  // cannot stall the open.
  const int fd = wz_open(path, O_RDONLY | O_NONBLOCK, flags);
  if (fd < 0) {
    wz_no_flags_free(buffer);
    return 1;
  }
  size_t length = wz_read(fd, buffer, size, 0);
  if (length == WZ_IO_ERROR) length = 0;
  wz_close(fd, 0);
  wz_parse_charset_xml(reinterpret_cast<const char*>(buffer), length, add_collation);
  wz_no_flags_free(buffer);
  return 0;
}
