// Feeds arbitrary bytes to every slot of the Czech and Thai collations
// (latin2_czech_cs, cp1250_czech_cs, tis620_thai_ci, tis620_bin).
//
// Input: byte 0 picks the collation, byte 1 where the rest splits into the
// texts a and b, byte 2 a key length; bytes 3.. are the texts.  Every text
// and buffer is a private heap copy of its exact size, so a read or write
// past one shows under the sanitizers.  What is checked besides: the
// comparisons are antisymmetric and give 0 for a text against itself,
// every comparison ends, and LIKE ranges give lengths within the key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "charsets/wz_charset.h"

namespace {

charset_descriptor* const kCollations[] = {
    &wz_charset_latin2_czech_ci,
    &wz_charset_cp1250_czech_ci,
    &wz_charset_tis620_thai_ci,
    &wz_charset_tis620_bin,
};

int sign(int v) { return (v > 0) - (v < 0); }

std::unique_ptr<uchar[]> copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uchar[]> out(new uchar[size ? size : 1]);
  if (size) memcpy(out.get(), data, size);
  return out;
}

void check_order(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                 const uchar* b, uint32_t b_length) {
  const collation_handler* coll = cs->coll;
  if (sign(coll->strnncoll(cs, a, a_length, b, b_length, false)) !=
      -sign(coll->strnncoll(cs, b, b_length, a, a_length, false)))
    abort();
  if (sign(coll->strnncollsp(cs, a, a_length, b, b_length)) !=
      -sign(coll->strnncollsp(cs, b, b_length, a, a_length)))
    abort();
  coll->strnncoll(cs, a, a_length, b, b_length, true);
  if (coll->strnncoll(cs, a, a_length, a, a_length, false) != 0) abort();
  if (coll->strnncollsp(cs, a, a_length, a, a_length) != 0) abort();
}

void check_keys(const charset_descriptor* cs, const uchar* text, uint32_t length,
                uint32_t wanted) {
  // The key length the caller chose, and the one strxfrm_multiply suggests.
  for (uint32_t dst_length : {wanted, length * cs->strxfrm_multiply}) {
    std::unique_ptr<uchar[]> key(new uchar[dst_length ? dst_length : 1]);
    if (cs->coll->strnxfrm(cs, key.get(), dst_length, text, length) != dst_length) abort();
  }
}

void check_like_range(const charset_descriptor* cs, const uchar* pattern, uint32_t length,
                      uint32_t res_length) {
  std::unique_ptr<char[]> min(new char[res_length ? res_length : 1]);
  std::unique_ptr<char[]> max(new char[res_length ? res_length : 1]);
  uint32_t min_length = ~0u, max_length = ~0u;
  cs->coll->like_range(cs, reinterpret_cast<const char*>(pattern), length, '\\', '_', '%',
                       res_length, min.get(), max.get(), &min_length, &max_length);
  if (min_length > res_length || max_length > res_length || min_length > max_length) abort();
}

void check_generic(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                   const uchar* b, uint32_t b_length) {
  const char* ca = reinterpret_cast<const char*>(a);
  const char* cb = reinterpret_cast<const char*>(b);
  const int match = cs->coll->wildcmp(cs, ca, ca + a_length, cb, cb + b_length, '\\', '_', '%');
  if (match < -1 || match > 1) abort();
  char_match found[2];
  cs->coll->instr(cs, ca, a_length, cb, b_length, found, 2);
  uint32_t nr1 = 1, nr2 = 4;
  cs->coll->hash_sort(cs, a, a_length, &nr1, &nr2);
  // The NUL-terminated operations on terminated copies.
  std::unique_ptr<char[]> sa(new char[a_length + 1]);
  std::unique_ptr<char[]> sb(new char[b_length + 1]);
  memcpy(sa.get(), a, a_length);
  memcpy(sb.get(), b, b_length);
  sa[a_length] = sb[b_length] = 0;
  cs->coll->strcasecmp(cs, sa.get(), sb.get());
  cs->cset->caseup_str(cs, sa.get());
  cs->cset->casedn(cs, sb.get(), b_length);
}

// Every byte decodes to a code that encodes back to it (when it decodes),
// through buffers of one byte.
void check_conversions(const charset_descriptor* cs, const uchar* text, uint32_t length) {
  std::unique_ptr<uchar[]> out(new uchar[1]);
  for (uint32_t i = 0; i < length; i++) {
    wz_wc_t code = 0;
    const int read = cs->cset->mb_wc(cs, &code, text + i, text + i + 1);
    if (read != 0 && read != 1) abort();
    if (read == 1 && code != 0xFFFD && cs->cset->wc_mb(cs, code, out.get(), out.get() + 1) == 1 &&
        out[0] != text[i])
      abort();
  }
  // Codes of any width, from the text's bytes.
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    wz_wc_t code;
    memcpy(&code, text + i, 4);
    const int written = cs->cset->wc_mb(cs, code, out.get(), out.get() + 1);
    if (written != 0 && written != 1) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const charset_descriptor* cs = kCollations[data[0] % std::size(kCollations)];
  const size_t text_size = size - 3;
  const size_t split = text_size == 0 ? 0 : data[1] % (text_size + 1);
  const uint32_t wanted = data[2];
  std::unique_ptr<uchar[]> a = copy(data + 3, split);
  std::unique_ptr<uchar[]> b = copy(data + 3 + split, text_size - split);
  const auto a_length = static_cast<uint32_t>(split);
  const auto b_length = static_cast<uint32_t>(text_size - split);

  check_order(cs, a.get(), a_length, b.get(), b_length);
  check_keys(cs, a.get(), a_length, wanted);
  check_like_range(cs, a.get(), a_length, wanted);
  check_generic(cs, a.get(), a_length, b.get(), b_length);
  check_conversions(cs, a.get(), a_length);

  std::unique_ptr<uchar[]> form = copy(data + 3, text_size);
  if (thai2sortable(form.get(), text_size) != text_size) abort();
  return 0;
}
