// Feeds arbitrary bytes to the definition-file loader with the registry's
// own callback, then asks the registry for every collation number and runs
// a few operations on each descriptor it hands out: a file, however
// damaged, must never yield a descriptor whose operations read a missing
// table.
//
// Each input starts from a fresh registry: the once-only arena is emptied
// and the registry refilled without definition files, which puts every
// compiled descriptor (a file may rename one) back as it was built.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "charsets/charset_loader.h"
#include "charsets/wz_charset.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

void fresh_registry() {
  charsets_dir = "/nonexistent-definition-directory/";
  wz_once_free();
  free_charsets();
  get_collation_number("");  // fills the registry
}

void exercise(charset_descriptor* cs) {
  if (cs->cset == nullptr || cs->coll == nullptr) abort();  // handed out without operations
  static const uchar text[] = "Hello, World \xE9\xFF\x00 z";
  const uint32_t length = sizeof(text) - 1;
  uchar key[sizeof(text) * 16];
  cs->coll->strnncoll(cs, text, length, text + 3, length - 3, false);
  cs->coll->strnncollsp(cs, text, length, text + 1, length - 1);
  if (cs->strxfrm_multiply <= 16) cs->coll->strnxfrm(cs, key, sizeof(key), text, length);
  uint32_t nr1 = 1, nr2 = 4;
  cs->coll->hash_sort(cs, text, length, &nr1, &nr2);
  char buffer[sizeof(text)];
  memcpy(buffer, text, sizeof(text));
  cs->cset->casedn(cs, buffer, length);
  cs->cset->caseup(cs, buffer, length);
  // The NUL-terminated operations, on texts of their exact size.
  std::unique_ptr<char[]> word(new char[4]{'a', 'B', '\xE9', 0});
  std::unique_ptr<char[]> empty(new char[1]{0});
  cs->cset->caseup_str(cs, word.get());
  cs->cset->casedn_str(cs, word.get());
  if (cs->coll->strcasecmp != nullptr) {
    cs->coll->strcasecmp(cs, word.get(), empty.get());
    cs->coll->strcasecmp(cs, empty.get(), word.get());
  }
  const uchar* end = text + length;
  for (const uchar* s = text; s < end;) {
    wz_wc_t code;
    int n = cs->cset->mb_wc(cs, &code, s, end);
    if (n <= 0) {
      s++;
      continue;
    }
    uchar out[8];
    cs->cset->wc_mb(cs, code, out, out + sizeof(out));
    s += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fresh_registry();
  // A private copy without slack, so a read past the end is caught.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);

  pthread_mutex_lock(&THR_LOCK_charset);
  int rc = wz_parse_charset_xml(text.get(), size, add_collation);
  pthread_mutex_unlock(&THR_LOCK_charset);
  if (rc != 0 && rc != 1) abort();

  for (uint32_t number = 1; number < WZ_ALL_CHARSETS_SIZE - 1; number++) {
    charset_descriptor* cs = get_charset(number, 0);
    if (cs != nullptr) exercise(cs);
  }
  return 0;
}
