// The token-class maps of a descriptor: state_map gives each byte the class
// a tokenizer of statement text would start from, ident_map marks the bytes
// that may continue an identifier.  The registry builds them for every
// descriptor with a ctype table, from the set's character classes and a
// fixed list of punctuation; no operation of these tools reads them.
#include "charsets/wz_charset.h"
#include "latin1/latin1_tables.h"
#include "runtime/wz_alloc.h"

int init_state_maps(charset_descriptor* cs) {
  auto* state_map = static_cast<uchar*>(wz_once_alloc(256, WZ_REPORT));
  if (state_map == nullptr) return 1;
  auto* ident_map = static_cast<uchar*>(wz_once_alloc(256, WZ_REPORT));
  if (ident_map == nullptr) return 1;

  // Token classes of the bytes; ident_map marks the identifier (kIdent)
  // and number (kNumber) classes.
  enum : uchar {
    kChar = 1, kIdent = 2, kCmpOp = 7, kLongCmpOp = 8, kString = 9, kComment = 10,
    kNumber = 13, kDot = 15, kBoolOp = 16, kEndOfText = 17, kEscape = 18, kSlash = 19,
    kStar = 20, kSemicolon = 21, kColon = 22, kAt = 23, kSpace = 25, kBackquote = 26,
    kHexStart = 29, kBinStart = 30, kNationalStart = 31, kDoubleQuote = 32,
  };
  for (uint32_t b = 0; b < 256; b++) {
    const uchar ctype = cs->ctype[b + 1];
    uchar cls;
    if (ctype & (WZ_CTYPE_UPPER | WZ_CTYPE_LOWER))
      cls = kIdent;
    else if (ctype & WZ_CTYPE_DIGIT)
      cls = kNumber;
    else if (cs->cset != nullptr && cs->cset->mbcharlen(cs, b) > 1)
      cls = kIdent;
    else if (ctype & WZ_CTYPE_SPACE)
      cls = kSpace;
    else
      cls = kChar;
    state_map[b] = cls;
  }
  static constexpr struct {
    uchar byte;
    uchar cls;
  } fixed[] = {
      {'\'', kString},   {'.', kDot},        {'<', kLongCmpOp},  {'#', kComment},
      {';', kSemicolon}, {':', kColon},      {'\\', kEscape},   {'/', kSlash},
      {'*', kStar},      {'@', kAt},         {'`', kBackquote},  {'"', kDoubleQuote},
      {0, kEndOfText},   {'$', kIdent},      {'_', kIdent},      {'!', kCmpOp},
      {'=', kCmpOp},     {'>', kCmpOp},      {'|', kBoolOp},     {'&', kBoolOp},
  };
  for (const auto& f : fixed) state_map[f.byte] = f.cls;
  for (uint32_t b = 0; b < 256; b++)
    ident_map[b] = (state_map[b] == kIdent || state_map[b] == kNumber) ? 1 : 0;
  // Letters that may start a bit, hex or national literal; taken after
  // ident_map, so they stay identifier characters there.
  state_map[uchar{'b'}] = kBinStart;
  state_map[uchar{'X'}] = state_map[uchar{'x'}] = kHexStart;
  state_map[uchar{'N'}] = state_map[uchar{'n'}] = kNationalStart;
  cs->state_map = state_map;
  cs->ident_map = ident_map;
  return 0;
}
