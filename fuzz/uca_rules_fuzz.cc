// Parses arbitrary tailoring rule text and builds its tables, then orders
// text with the result through both scanners.  The text sits in a buffer of
// exactly its size and the error buffer is as small as the input asks, so
// a read past the text's end or a write past the message's room is caught
// by the sanitizers; the tables' invariants are checked on the way.
//
// Input: byte 0 is the error buffer's size; the rest is the rule text (for
// the tables, up to its first NUL), also used as the text to order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// What one run allocated, freed at its end.
std::vector<std::unique_ptr<char[]>> blocks;
void* run_alloc(size_t size) {
  blocks.emplace_back(new char[size]);
  return blocks.back().get();
}

// Every row of a page ends in a zero, so that no scanner runs past it; a
// page has a table exactly when it has cells.
void check_tables(const charset_descriptor* cs) {
  for (uint32_t page = 0; page < 256; page++) {
    const uint16_t* rows = cs->sort_order_big[page];
    const uint32_t cells = cs->sort_order[page];
    check((rows != nullptr) == (cells != 0));
    if (rows == nullptr || rows == uca_weight[page]) continue;
    check(cells >= uca_length[page] && cells >= 2);
    for (uint32_t low = 0; low < 256; low++) check(rows[low * cells + cells - 1] == 0);
  }
}

void order(const charset_descriptor* cs, const uchar* text, uint32_t length) {
  const collation_handler* c = cs->coll;
  check(c->strnncoll(cs, text, length, text, length, false) == 0);
  check(c->strnncollsp(cs, text, length, text, length) == 0);
  const uint32_t half = length / 2;
  const int forward = c->strnncollsp(cs, text, half, text + half, length - half);
  const int backward = c->strnncollsp(cs, text + half, length - half, text, half);
  check((forward > 0) == (backward < 0) && (forward == 0) == (backward == 0));
  const uint32_t key_length = length * cs->strxfrm_multiply + (length & 1);
  std::unique_ptr<uchar[]> key(new uchar[key_length ? key_length : 1]);
  check(c->strnxfrm(cs, key.get(), key_length, text, length) == key_length);
  uint32_t nr1 = 1, nr2 = 4;
  c->hash_sort(cs, text, length, &nr1, &nr2);
  const char* t = reinterpret_cast<const char*>(text);
  const int r = c->wildcmp(cs, t, t + half, t + half, t + length, '\\', '_', '%');
  check(r >= -1 && r <= 1);
  for (uint32_t i = 0; i + 1 < length; i += 2)
    wz_uca_charcmp(cs, text[i] << 8 | text[i + 1], text[i + 1] << 8 | text[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t error_size = data[0];
  const size_t length = size - 1;
  std::unique_ptr<char[]> text(new char[length ? length : 1]);
  if (length) memcpy(text.get(), data + 1, length);

  std::vector<coll_rule> rules(WZ_MAX_COLL_RULES);
  std::unique_ptr<char[]> error(new char[error_size ? error_size : 1]);
  const int n = wz_coll_rule_parse(rules.data(), rules.size(), text.get(), text.get() + length,
                                   error.get(), error_size);
  check(n >= -1 && n <= static_cast<int>(WZ_MAX_COLL_RULES));
  if (n < 0 && error_size > 0) check(memchr(error.get(), 0, error_size) != nullptr);

  // The tables, from the text up to its first NUL.
  const std::string rule_text(text.get(), strnlen(text.get(), length));
  charset_descriptor ucs2 = wz_charset_ucs2_general_uca;
  ucs2.tailoring = rule_text.c_str();
  const int built = create_tailoring(&ucs2, run_alloc);
  // Text that does not parse builds nothing.
  if (n < 0 && rule_text.size() == length) check(built == 1);
  if (built == 0) {
    check_tables(&ucs2);
    const auto* bytes = reinterpret_cast<const uchar*>(text.get());
    order(&ucs2, bytes, static_cast<uint32_t>(length));
    // The same tables read as UTF-8.
    charset_descriptor utf8 = wz_charset_utf8_general_uca_ci;
    utf8.sort_order = ucs2.sort_order;
    utf8.sort_order_big = ucs2.sort_order_big;
    utf8.contractions = ucs2.contractions;
    order(&utf8, bytes, static_cast<uint32_t>(length));
  }
  blocks.clear();
  return 0;
}
