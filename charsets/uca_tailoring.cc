// Tailoring of the Unicode collations: the rule lexer and parser, and the
// building of a collation's private weight pages and contraction table.
//
// Rules only ever move the first weight of a character: a tailored
// character takes the untailored weight string of its reset character
// (whatever earlier rules did to that character) with the first weight
// raised by the primary counter.  Pages that no rule touches stay shared
// with the untailored table; a touched page is copied first, so no other
// collation sees the change.
#include <algorithm>
#include <cstring>

#include "charsets/wz_uca.h"
#include "runtime/wz_strings.h"

namespace {

constexpr size_t kExcerptLength = 29;
constexpr size_t kPages = 256;
// Cells of a row that holds an implicit pair and its terminating zero.
constexpr uchar kImplicitCells = 3;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t page_of(uint32_t code) { return (code >> 8) & 0xFF; }
uint32_t row_of(uint32_t code) { return code & 0xFF; }

// The untailored row of a code, or null when its page has no weights.
const uint16_t* default_row(uint32_t code) {
  const uint16_t* page = uca_weight[page_of(code)];
  return page == nullptr ? nullptr : page + row_of(code) * uca_length[page_of(code)];
}

// A private copy of one page with rows of `cells` cells: each character's
// untailored weights, or its implicit pair when the page has none stored.
uint16_t* copy_page(uint32_t page, uchar cells, wz_cs_alloc alloc) {
  auto* rows = static_cast<uint16_t*>(alloc(256 * cells * sizeof(uint16_t)));
  if (rows == nullptr) return nullptr;
  std::fill_n(rows, 256 * cells, uint16_t{0});
  for (uint32_t low = 0; low < 256; low++) {
    uint16_t* row = rows + low * cells;
    const uint32_t code = page << 8 | low;
    if (uca_weight[page] != nullptr)
      std::copy_n(default_row(code), uca_length[page], row);
    else
      uca_implicit_pair(code, row);
  }
  return rows;
}

// first + counter as a weight; false when it passes 0xFFFF (it would wrap
// to an ignorable or a wrong weight).
bool raised(uint32_t first, int32_t counter, uint16_t* weight) {
  const int64_t value = int64_t{first} + counter;
  if (value < 0 || value > 0xFFFF) return false;
  *weight = static_cast<uint16_t>(value);
  return true;
}

// Builds the contraction table; false when a rule cannot be held.
bool build_contractions(const coll_rule* rules, int count, uint16_t* table) {
  std::fill_n(table, kUcaContractionCells, uint16_t{0});
  for (int i = 0; i < count; i++) {
    const coll_rule& r = rules[i];
    if (r.curr[1] == 0) continue;
    const uint16_t* base = default_row(r.base);
    // A base without a row, or with an expansion, has no single weight.
    if (base == nullptr || (base[0] != 0 && base[1] != 0)) return false;
    for (uint32_t c : r.curr)
      if (c < kUcaContractionFirst || c > kUcaContractionLast) return false;
    uint16_t weight;
    if (!raised(base[0], r.diff[0], &weight)) return false;
    table[(r.curr[0] - kUcaContractionFirst) * kUcaContractionRow +
          (r.curr[1] - kUcaContractionFirst)] = weight;
  }
  return true;
}

}  // namespace

int ch2x(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return 10 + ch - 'a';
  if (ch >= 'A' && ch <= 'F') return 10 + ch - 'A';
  return -1;
}

void wz_coll_lexem_init(coll_lexem* lexem, const char* text, const char* end) {
  lexem->beg = text;
  lexem->end = end;
  lexem->prev = text;
  lexem->diff = 0;
  lexem->code = 0;
}

int wz_coll_lexem_next(coll_lexem* lexem) {
  const char* beg = lexem->beg;
  const char* const end = lexem->end;
  lexem->prev = beg;
  while (beg < end && is_blank(*beg)) beg++;
  int token;
  if (beg >= end) {
    token = WZ_LEX_EOF;
  } else if (*beg == '&') {
    beg++;
    token = WZ_LEX_RESET;
  } else if (*beg == '<') {
    // "<", "<<" or "<<<"; a fourth "<" starts the next relation.
    for (beg++, lexem->diff = 1; beg < end && *beg == '<' && lexem->diff < 3; beg++)
      lexem->diff++;
    token = WZ_LEX_DIFF;
  } else if (is_ascii_letter(*beg)) {
    lexem->code = static_cast<uchar>(*beg++);
    token = WZ_LEX_CHAR;
  } else if (*beg == '\\' && end - beg > 2 && beg[1] == 'u') {
    // As many digits as follow; the code wraps in 32 bits and only its
    // low 16 bits are ever looked up.
    beg += 2;
    lexem->code = 0;
    for (int digit; beg < end && (digit = ch2x(static_cast<uchar>(*beg))) >= 0; beg++)
      lexem->code = lexem->code * 16 + static_cast<uint32_t>(digit);
    token = WZ_LEX_CHAR;
  } else {
    token = WZ_LEX_ERROR;
  }
  lexem->beg = beg;
  return token;
}

void wz_coll_lexem_print_error(const coll_lexem* lexem, char* errstr, size_t errsize,
                               const char* message) {
  errstr[errsize] = 0;
  char tail[kExcerptLength + 1];
  const size_t left = static_cast<size_t>(lexem->end - lexem->prev);
  strmake(tail, lexem->prev, std::min(left, kExcerptLength));
  wz_snprintf(errstr, errsize, "%s at '%s'", message, tail);
}

int wz_coll_rule_parse(coll_rule* rules, size_t capacity, const char* text, const char* end,
                       char* errstr, size_t errsize) {
  coll_lexem lexem;
  wz_coll_lexem_init(&lexem, text, end);
  coll_rule item{};
  size_t count = 0;
  int state = 0;
  int before = WZ_LEX_EOF;  // the token before the current one
  const char* error = nullptr;
  for (int token; error == nullptr && (token = wz_coll_lexem_next(&lexem)) != WZ_LEX_EOF;
       before = token) {
    if (token == WZ_LEX_ERROR) {
      error = "Unknown character";
    } else if (state == 0) {
      if (token != WZ_LEX_RESET) error = "& expected";
      state = 2;
    } else if (state == 1) {
      if (token != WZ_LEX_RESET && token != WZ_LEX_DIFF) error = "& or < expected";
      state = 2;
    } else if (token != WZ_LEX_CHAR) {
      error = "character expected";
    } else if (before == WZ_LEX_RESET) {
      // A reset alone stores nothing: it only names the base of the
      // relations after it.
      item.base = lexem.code;
      item.diff[0] = item.diff[1] = item.diff[2] = 0;
      state = 1;
    } else if (before == WZ_LEX_DIFF) {
      const int level = lexem.diff;
      item.curr[0] = lexem.code;
      const coll_lexem saved = lexem;
      if (wz_coll_lexem_next(&lexem) == WZ_LEX_CHAR) {
        item.curr[1] = lexem.code;  // a two-letter contraction
      } else {
        lexem = saved;
        item.curr[1] = 0;
      }
      if (level == 3) {
        item.diff[2]++;
      } else if (level == 2) {
        item.diff[1]++;
        item.diff[2] = 0;
      } else {
        item.diff[0]++;
        item.diff[1] = item.diff[2] = 0;
      }
      if (count >= capacity) {
        error = "Too many rules";
      } else {
        rules[count++] = item;
        state = 1;
      }
    } else {
      error = "Should never happen";
    }
  }
  if (error != nullptr) {
    if (errsize > 0) wz_coll_lexem_print_error(&lexem, errstr, errsize - 1, error);
    return -1;
  }
  return static_cast<int>(count);
}

int create_tailoring(charset_descriptor* cs, wz_cs_alloc alloc) {
  if (cs->tailoring == nullptr) return 1;
  coll_rule rules[WZ_MAX_COLL_RULES];
  char error[128];
  const int count = wz_coll_rule_parse(rules, WZ_MAX_COLL_RULES, cs->tailoring,
                                       cs->tailoring + strlen(cs->tailoring), error,
                                       sizeof(error));
  if (count < 0) return 1;

  auto* lengths = static_cast<uchar*>(alloc(kPages));
  auto* pages = static_cast<const uint16_t**>(alloc(kPages * sizeof(uint16_t*)));
  if (lengths == nullptr || pages == nullptr) return 1;
  std::copy_n(uca_length, kPages, lengths);
  // The private pages, writable while they are built.
  uint16_t* own[kPages] = {};

  bool contractions = false;
  for (int i = 0; i < count; i++) {
    const coll_rule& r = rules[i];
    if (r.curr[1] != 0) {
      contractions = true;
      continue;
    }
    const uint32_t page_b = page_of(r.base), page_c = page_of(r.curr[0]);
    lengths[page_c] = std::max(lengths[page_c], uca_length[page_b]);
    // A page without stored weights is built with its implicit pairs.
    if (uca_weight[page_c] == nullptr) lengths[page_c] = std::max(lengths[page_c], kImplicitCells);
  }
  for (int i = 0; i < count; i++) {
    const coll_rule& r = rules[i];
    if (r.curr[1] != 0) continue;
    const uint32_t page_b = page_of(r.base), page_c = page_of(r.curr[0]);
    const uchar cells = lengths[page_c];
    if (own[page_c] == nullptr && (own[page_c] = copy_page(page_c, cells, alloc)) == nullptr)
      return 1;
    uint16_t* row = own[page_c] + row_of(r.curr[0]) * cells;
    // A base on a page without weights has no row: the character keeps
    // its own weights.
    if (const uint16_t* base = default_row(r.base)) {
      std::fill_n(row, cells, uint16_t{0});
      std::copy_n(base, uca_length[page_b], row);
    }
    if (!raised(row[0], r.diff[0], &row[0])) return 1;
  }
  for (size_t p = 0; p < kPages; p++) pages[p] = own[p] != nullptr ? own[p] : uca_weight[p];

  uint16_t* table = nullptr;
  if (contractions) {
    table = static_cast<uint16_t*>(alloc(kUcaContractionCells * sizeof(uint16_t)));
    if (table == nullptr || !build_contractions(rules, count, table)) return 1;
  }
  cs->sort_order = lengths;
  cs->sort_order_big = pages;
  cs->contractions = table;
  return 0;
}

int wz_coll_init_uca(charset_descriptor* cs, wz_cs_alloc alloc) {
  return create_tailoring(cs, alloc);
}
