/*
 * Turns a one-line table description into the definitions nisam_create takes, and creates the
 * table from them. The text is cut at ";" into clauses and each clause into words, and the first
 * word chooses which part of the TableSpec is filled. Clauses are read once, in order, so a key
 * that names a column by f<i> must follow the fields clause that defines it. Errors found at any
 * depth leave through bad(), which throws with the clause quoted.
 */
#include "engine/nisam.h"
#include "tests/support/table_builder.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace wz_test {

namespace {

[[noreturn]] void bad(const std::string& clause, const std::string& why) {
  throw std::invalid_argument("table description: " + why + " in \"" + clause + "\"");
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Text left over
// after the digits is an error, so "4x" is refused. The handler takes stoull's exceptions for
// missing digits and for overflow; it also catches the one bad() throws inside the try block, and
// throws the same message again.
uint64_t number(const std::string& text, const std::string& clause) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size()) bad(clause, "bad number " + text);
    return v;
  } catch (const std::logic_error&) {
    bad(clause, "bad number " + text);
  }
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The letter's position in kLetters is the index into kTypes, so the two lists must keep the same
// order and length.
isam_recinfo parse_field(const std::string& word, const std::string& clause) {
  static const std::string kLetters = "nepzbcv0";
  static const int16_t kTypes[] = {FT_NORMAL, FT_END_SPACE, FT_PRE_SPACE,  FT_SKIP_ZERO,
                                   FT_BLOB,   FT_CONSTANT,  FT_VALUE_LIST, FT_ALWAYS_ZERO};
  size_t kind = kLetters.find(word[0]);
  if (word.size() < 2 || kind == std::string::npos) bad(clause, "bad field " + word);
  uint64_t length = number(word.substr(1), clause);
  isam_recinfo field{};
  field.type = kTypes[kind];
  // Added before the range check, so that the limit applies to the whole width in the record and
  // the cast to 16 bits loses nothing.
  if (field.type == FT_BLOB) length += ISAM_BLOB_SLOT;
  if (length > 0xFFFF) bad(clause, "field too long: " + word);
  field.length = static_cast<uint16_t>(length);
  return field;
}

// Splits a word such as "1@f1s" into type 1, place "f1" and flags "s". The place is either a field
// reference or an explicit <start>:<length>.
isam_keyseg parse_segment(const std::string& word, const TableSpec& spec,
                          const std::string& clause) {
  size_t at = word.find('@');
  if (at == std::string::npos || at == 0) bad(clause, "bad segment " + word);
  isam_keyseg seg{};
  seg.type = static_cast<uint8_t>(number(word.substr(0, at), clause));
  std::string where = word.substr(at + 1);
  size_t end = where.find_first_of("spd");
  std::string flags = end == std::string::npos ? "" : where.substr(end);
  where = where.substr(0, end);
  if (!where.empty() && where[0] == 'f') {
    uint64_t index = number(where.substr(1), clause);
    // The list ends with the FT_END element, which is no column: with three columns its size is 4,
    // so f2 passes (3 < 4) and f3 is refused.
    if (index + 1 >= spec.fields.size()) bad(clause, "no field " + where);
    // A column starts where the lengths before it add up to: for "n4 e20 b2", f2 starts at 4 + 20
    // = 24.
    uint64_t start = 0;
    for (uint64_t i = 0; i < index; i++) start += spec.fields[i].length;
    seg.start = static_cast<uint16_t>(start);
    seg.length = spec.fields[index].length;
  } else {
    size_t colon = where.find(':');
    if (colon == std::string::npos) bad(clause, "bad segment " + word);
    seg.start = static_cast<uint16_t>(number(where.substr(0, colon), clause));
    seg.length = static_cast<uint16_t>(number(where.substr(colon + 1), clause));
  }
  for (char f : flags) {
    if (f == 's')
      seg.flag |= ISAM_SEG_SPACE_PACKED;
    else if (f == 'p')
      seg.flag |= ISAM_SEG_PREFIX_PACKED;
    else if (f == 'd')
      seg.flag |= ISAM_SEG_DESCENDING;
    else
      bad(clause, "bad segment flag in " + word);
  }
  return seg;
}

}  // namespace

TableSpec parse_table_spec(const std::string& description) {
  TableSpec spec;
  // The list carries its FT_END element from the start, so a description without a fields clause
  // still gives a terminated list.
  spec.fields.push_back(isam_recinfo{});
  spec.fields.back().type = FT_END;
  std::istringstream clauses(description);
  for (std::string clause; std::getline(clauses, clause, ';');) {
    std::vector<std::string> w = words(clause);
    // Empty clauses are skipped, so a trailing ";" does no harm.
    if (w.empty()) continue;
    const std::string& what = w[0];
    if (what == "fields") {
      // The end element is taken off, the columns are appended and a new one is put back. A second
      // fields clause therefore adds columns after those of the first.
      spec.fields.pop_back();
      for (size_t i = 1; i < w.size(); i++) spec.fields.push_back(parse_field(w[i], clause));
      spec.fields.push_back(isam_recinfo{});
      spec.fields.back().type = FT_END;
    } else if (what == "key") {
      // Zeroed as a whole, so the segments after the last one given stay zero. The words "unique"
      // and "packed" may stand before, between or after the segments.
      isam_keydef key{};
      uint32_t count = 0;
      for (size_t i = 1; i < w.size(); i++) {
        if (w[i] == "unique") {
          key.flag |= ISAM_KEY_UNIQUE;
        } else if (w[i] == "packed") {
          key.flag |= ISAM_KEY_PREFIX_PACKED;
        } else {
          // Room is left for one segment more than allowed, so that tests
          // can ask for it; the end segment then has no room.
          if (count >= ISAM_MAX_KEY_SEGS + 1) bad(clause, "too many segments");
          key.seg[count++] = parse_segment(w[i], spec, clause);
        }
      }
      spec.keys.push_back(key);
    } else if (what == "rows" && w.size() == 2) {
      spec.records = static_cast<uint32_t>(number(w[1], clause));
    } else if (what == "reserve" && w.size() == 2) {
      spec.reserve = static_cast<uint32_t>(number(w[1], clause));
    } else if (what == "index-only" && w.size() == 1) {
      spec.create_flags |= ISAM_CREATE_INDEX_ONLY;
    } else if (what == "options" && w.size() == 2) {
      spec.options = static_cast<uint32_t>(number(w[1], clause));
    } else if (what == "data-length" && w.size() == 2) {
      spec.data_length = static_cast<wz_off_t>(number(w[1], clause));
    } else {
      // A known word with the wrong number of arguments, such as "rows" alone, ends here too.
      bad(clause, "unknown clause");
    }
  }
  return spec;
}

// The vectors' own storage is handed over, which is how nisam_create's adjustments reach the
// caller's spec.
int create_table(const std::string& path, TableSpec& spec) {
  return nisam_create(path.c_str(), static_cast<uint32_t>(spec.keys.size()), spec.keys.data(),
                      spec.fields.data(), spec.records, spec.reserve, spec.create_flags,
                      spec.options, spec.data_length);
}

// The spec is local here, so the adjusted definitions are lost; use the other overload to look at
// them.
int create_table(const std::string& path, const std::string& description) {
  TableSpec spec = parse_table_spec(description);
  return create_table(path, spec);
}

}  // namespace wz_test
