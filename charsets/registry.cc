// The character-set registry: 256 slots indexed by collation number, filled
// lazily on the first lookup with the compiled collations and those that
// the definition files name.
//
// A slot moves from empty to available (may be handed out), possibly loaded
// (a file supplied every table) and ready (its init operations ran); it
// never goes back.  THR_LOCK_charset is held while the registry is filled
// and while one descriptor is loaded and initialised; lookups by name or
// number scan without it.  Nothing that runs under the lock calls back into
// a filling lookup: the loader uses the unfilled scans.
#include <algorithm>
#include <iterator>
#include <cstring>

#include "charsets/charset_loader.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

charset_descriptor* all_charsets[WZ_ALL_CHARSETS_SIZE];
charset_descriptor* default_charset_info = &wz_charset_latin1;
const char* charsets_dir = nullptr;
std::atomic<bool> charset_initialized{false};
charset_descriptor compiled_charsets[] = {charset_descriptor{}};  // only the end entry

namespace {

// Slots 0..254 are searched; 255 never is.
constexpr uint32_t kSearchedSlots = WZ_ALL_CHARSETS_SIZE - 1;

constexpr const char kDefaultCharsetsHome[] = "/usr/share/wuzel";
constexpr const char kCharsetsSubdir[] = "charsets/";
constexpr const char kIndexFile[] = "Index.xml";
// A set's own file is its name (letters, digits, "_") with this ending.
constexpr const char kSetFileEnding[] = ".xml";
constexpr size_t kMaxSetNameLength = 31;

// The compiled collations in registration order, every compiled collation
// there is.  Each number has its own slot, so the order changes nothing.
charset_descriptor* const compiled_collations[] = {
    &wz_charset_bin,
    &wz_charset_latin1,
    &wz_charset_latin1_bin,
    &wz_charset_latin1_german2_ci,
    &wz_charset_big5_chinese_ci,
    &wz_charset_big5_bin,
    &wz_charset_cp1250_czech_ci,
    &wz_charset_latin2_czech_ci,
    &wz_charset_euckr_korean_ci,
    &wz_charset_euckr_bin,
    &wz_charset_gb2312_chinese_ci,
    &wz_charset_gb2312_bin,
    &wz_charset_gbk_chinese_ci,
    &wz_charset_gbk_bin,
    &wz_charset_sjis_japanese_ci,
    &wz_charset_sjis_bin,
    &wz_charset_tis620_thai_ci,
    &wz_charset_tis620_bin,
    &wz_charset_ucs2_general_ci,
    &wz_charset_ucs2_bin,
    &wz_charset_ucs2_general_uca,
    &wz_charset_ucs2_icelandic_uca_ci,
    &wz_charset_ucs2_latvian_uca_ci,
    &wz_charset_ucs2_romanian_uca_ci,
    &wz_charset_ucs2_slovenian_uca_ci,
    &wz_charset_ucs2_polish_uca_ci,
    &wz_charset_ucs2_estonian_uca_ci,
    &wz_charset_ucs2_spanish_uca_ci,
    &wz_charset_ucs2_swedish_uca_ci,
    &wz_charset_ucs2_turkish_uca_ci,
    &wz_charset_ucs2_czech_uca_ci,
    &wz_charset_ucs2_danish_uca_ci,
    &wz_charset_ucs2_lithuanian_uca_ci,
    &wz_charset_ucs2_slovak_uca_ci,
    &wz_charset_ucs2_spanish2_uca_ci,
    &wz_charset_ucs2_roman_uca_ci,
    &wz_charset_ucs2_persian_uca_ci,
    &wz_charset_ujis_japanese_ci,
    &wz_charset_ujis_bin,
    &wz_charset_utf8_general_ci,
    &wz_charset_utf8_bin,
    &wz_charset_utf8_general_uca_ci,
    &wz_charset_utf8_icelandic_uca_ci,
    &wz_charset_utf8_latvian_uca_ci,
    &wz_charset_utf8_romanian_uca_ci,
    &wz_charset_utf8_slovenian_uca_ci,
    &wz_charset_utf8_polish_uca_ci,
    &wz_charset_utf8_estonian_uca_ci,
    &wz_charset_utf8_spanish_uca_ci,
    &wz_charset_utf8_swedish_uca_ci,
    &wz_charset_utf8_turkish_uca_ci,
    &wz_charset_utf8_czech_uca_ci,
    &wz_charset_utf8_danish_uca_ci,
    &wz_charset_utf8_lithuanian_uca_ci,
    &wz_charset_utf8_slovak_uca_ci,
    &wz_charset_utf8_spanish2_uca_ci,
    &wz_charset_utf8_roman_uca_ci,
    &wz_charset_utf8_persian_uca_ci,
};

// Every compiled descriptor as it was built.  What a definition file (the
// names and comment of a compiled collation it names, state bits) or an
// init operation gives a compiled descriptor comes from the once-only
// arena, which wz_end frees: a fill starts again from these images, so that
// a restarted runtime finds each compiled collation as it was and nothing
// static keeps a pointer into a freed arena.
struct compiled_images {
  charset_descriptor collations[std::size(compiled_collations)];
  charset_descriptor further[std::size(compiled_charsets)];
};

// Taken at the first fill (or the first free_charsets, if that comes
// first), before any file or init operation has run.
void restore_compiled_descriptors() {
  static const compiled_images images = [] {
    compiled_images taken{};
    std::transform(std::begin(compiled_collations), std::end(compiled_collations),
                   taken.collations, [](const charset_descriptor* cs) { return *cs; });
    std::copy(std::begin(compiled_charsets), std::end(compiled_charsets), taken.further);
    return taken;
  }();
  for (size_t i = 0; i < std::size(compiled_collations); i++)
    *compiled_collations[i] = images.collations[i];
  std::copy(std::begin(images.further), std::end(images.further), compiled_charsets);
}

void add_compiled_collation(charset_descriptor* cs) {
  all_charsets[cs->number] = cs;
  cs->state |= WZ_CS_AVAILABLE;
}

int init_compiled_charsets(wz_flags) {
  restore_compiled_descriptors();
  for (charset_descriptor* cs : compiled_collations) add_compiled_collation(cs);
  for (charset_descriptor* cs = compiled_charsets; cs->name != nullptr; cs++)
    add_compiled_collation(cs);
  return 0;
}

// Composes the definition directory followed by file_name into path
// (WZ_NAME_LEN bytes).  Returns false, with the text cut to fit, when the
// whole name does not fit.
bool charset_file_path(char* path, const char* file_name) {
  char* end = get_charsets_dir(path);
  size_t room = WZ_NAME_LEN - 1 - static_cast<size_t>(end - path);
  size_t length = strlen(file_name);
  strmake(end, file_name, std::min(room, length));
  return length <= room;
}

// A set name may name a file only when it is a plain name: letters, digits
// and "_", at most 31 of them.  Anything else ("../x", "a/b") could leave
// the definition directory.
bool is_plain_set_name(const char* name) {
  if (name == nullptr || *name == 0) return false;
  size_t length = 0;
  for (const char* p = name; *p; p++, length++) {
    const uchar c = static_cast<uchar>(*p);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok || length >= kMaxSetNameLength) return false;
  }
  return true;
}

// True when every table the descriptor's operations read is present.
// Compiled descriptors are complete by construction; a loaded one may have
// been named by a definition file without its maps.
bool tables_present(const charset_descriptor* cs) {
  if (cs->state & WZ_CS_COMPILED) return true;
  if (cs->cset == nullptr || cs->coll == nullptr || cs->csname == nullptr ||
      cs->name == nullptr)
    return false;
  if (cs->cset == &wz_charset_8bit_handler &&
      (cs->ctype == nullptr || cs->to_lower == nullptr || cs->to_upper == nullptr ||
       cs->tab_to_uni == nullptr))
    return false;
  if (cs->coll == &wz_collation_8bit_simple_ci_handler && cs->sort_order == nullptr)
    return false;
  return true;
}

int init_available_charsets(wz_flags flags) {
  if (charset_initialized.load(std::memory_order_acquire)) return 0;
  wz_mutex_guard lock(&THR_LOCK_charset);
  // A thread that waited for the lock finds the registry filled.
  if (charset_initialized.load(std::memory_order_relaxed)) return 0;
  std::fill(std::begin(all_charsets), std::end(all_charsets), nullptr);
  init_compiled_charsets(flags);
  for (uint32_t i = 0; i < kSearchedSlots; i++) {
    charset_descriptor* cs = all_charsets[i];
    if (cs != nullptr && cs->ctype != nullptr && init_state_maps(cs) != 0)
      all_charsets[i] = nullptr;
  }
  char path[WZ_NAME_LEN];
  // A path that does not fit names no file: it counts as unreadable.
  const int error = charset_file_path(path, kIndexFile) ? wz_read_charset_file(path, flags) : 1;
  charset_initialized.store(true, std::memory_order_release);
  return error;
}

charset_descriptor* get_internal_charset(uint32_t number, wz_flags flags) {
  wz_mutex_guard lock(&THR_LOCK_charset);
  charset_descriptor* cs = all_charsets[number];
  // A set that a file named without its tables: its own file may complete
  // it (and other collations of the same set).
  if (cs != nullptr && !(cs->state & (WZ_CS_COMPILED | WZ_CS_LOADED | WZ_CS_READY))) {
    char path[WZ_NAME_LEN];
    if (charset_set_file_path(path, cs->csname)) wz_read_charset_file(path, flags);
    cs = all_charsets[number];
  }
  if (cs == nullptr || !(cs->state & WZ_CS_AVAILABLE)) return nullptr;
  if (!(cs->state & WZ_CS_READY)) {
    if (!tables_present(cs)) return nullptr;
    if (cs->cset->init != nullptr && cs->cset->init(cs, cs_alloc) != 0) return nullptr;
    if (cs->coll->init != nullptr && cs->coll->init(cs, cs_alloc) != 0) return nullptr;
    cs->state |= WZ_CS_READY;
  }
  return cs;
}

void report_unknown(wz_error_code code, const char* what) {
  char index_file[WZ_NAME_LEN];
  charset_file_path(index_file, kIndexFile);
  wz_error(code, WZ_MSG_BELL, what, index_file);
}

uint32_t charset_number_unfilled(const char* csname, uint32_t state_mask) {
  for (uint32_t i = 0; i < kSearchedSlots; i++) {
    const charset_descriptor* cs = all_charsets[i];
    if (cs != nullptr && cs->csname != nullptr && (cs->state & state_mask) &&
        wz_charset_latin1.coll->strcasecmp(&wz_charset_latin1, cs->csname, csname) == 0)
      return cs->number;
  }
  return 0;
}

}  // namespace

bool charset_set_file_path(char* path, const char* csname) {
  if (!is_plain_set_name(csname)) return false;
  char file_name[kMaxSetNameLength + sizeof(kSetFileEnding)];
  strxmov(file_name, csname, kSetFileEnding, static_cast<char*>(nullptr));
  return charset_file_path(path, file_name);
}

void* cs_alloc(size_t size) { return wz_once_alloc(size, WZ_REPORT); }

uint32_t wz_collation_number_unfilled(const char* name) {
  for (uint32_t i = 0; i < kSearchedSlots; i++) {
    const charset_descriptor* cs = all_charsets[i];
    if (cs != nullptr && cs->name != nullptr &&
        wz_charset_latin1.coll->strcasecmp(&wz_charset_latin1, cs->name, name) == 0)
      return cs->number;
  }
  return 0;
}

uint32_t get_collation_number(const char* name) {
  init_available_charsets(0);
  return wz_collation_number_unfilled(name);
}

uint32_t get_charset_number(const char* csname, uint32_t state_mask) {
  init_available_charsets(0);
  return charset_number_unfilled(csname, state_mask);
}

const char* get_charset_name(uint32_t number) {
  init_available_charsets(0);
  if (number >= WZ_ALL_CHARSETS_SIZE) return "?";
  const charset_descriptor* cs = all_charsets[number];
  if (cs != nullptr && cs->number == number && cs->name != nullptr) return cs->name;
  return "?";
}

charset_descriptor* get_charset(uint32_t number, wz_flags flags) {
  if (default_charset_info != nullptr && number == default_charset_info->number)
    return default_charset_info;
  if (number < 1 || number >= kSearchedSlots) return nullptr;
  init_available_charsets(0);
  charset_descriptor* cs = get_internal_charset(number, flags);
  if (cs == nullptr && (flags & WZ_REPORT)) {
    char what[16] = "#";
    int10_to_str(static_cast<int32_t>(number), what + 1, 10);
    report_unknown(WZE_UNKNOWN_CHARSET, what);
  }
  return cs;
}

charset_descriptor* get_charset_by_name(const char* name, wz_flags flags) {
  init_available_charsets(0);
  uint32_t number = wz_collation_number_unfilled(name);
  charset_descriptor* cs = number != 0 ? get_internal_charset(number, flags) : nullptr;
  if (cs == nullptr && (flags & WZ_REPORT)) report_unknown(WZE_UNKNOWN_COLLATION, name);
  return cs;
}

charset_descriptor* get_charset_by_csname(const char* csname, uint32_t state_mask,
                                          wz_flags flags) {
  init_available_charsets(0);
  uint32_t number = charset_number_unfilled(csname, state_mask);
  charset_descriptor* cs = number != 0 ? get_internal_charset(number, flags) : nullptr;
  if (cs == nullptr && (flags & WZ_REPORT)) report_unknown(WZE_UNKNOWN_CHARSET, csname);
  return cs;
}

int wz_charset_same(const charset_descriptor* a, const charset_descriptor* b) {
  return (a == b || strcmp(a->csname, b->csname) == 0) ? 1 : 0;
}

char* get_charsets_dir(char* buf) {
  char dir[WZ_NAME_LEN];
  if (charsets_dir != nullptr)
    strmake(dir, charsets_dir, WZ_NAME_LEN - 1);
  else
    strxmov(dir, kDefaultCharsetsHome, "/", kCharsetsSubdir, static_cast<char*>(nullptr));
  return convert_dirname(buf, dir, nullptr);
}

// The compiled descriptors go back to what they were built as at once, not
// only at the next fill: get_charset hands the default collation out by its
// number without a fill, and after wz_end what a file gave it is freed.
void free_charsets() {
  wz_mutex_guard lock(&THR_LOCK_charset);
  restore_compiled_descriptors();
  charset_initialized.store(false, std::memory_order_release);
}
