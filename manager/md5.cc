/*
 * Forwards the three digest calls to Nettle and chains them, in that order, to turn a buffer into
 * hex text.
 */
#include "manager/wz_md5.h"

void wz_MD5Init(wz_md5_ctx* context) { md5_init(&context->state); }

void wz_MD5Update(wz_md5_ctx* context, const unsigned char* input, size_t length) {
  md5_update(&context->state, length, input);
}

void wz_MD5Final(unsigned char digest[WZ_MD5_DIGEST_LENGTH], wz_md5_ctx* context) {
  md5_digest(&context->state, WZ_MD5_DIGEST_LENGTH, digest);
}

void wz_md5_hex(const void* data, size_t length, char hex[WZ_MD5_HEX_LENGTH + 1]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  wz_md5_ctx context;
  unsigned char digest[WZ_MD5_DIGEST_LENGTH];
  wz_MD5Init(&context);
  wz_MD5Update(&context, static_cast<const unsigned char*>(data), length);
  wz_MD5Final(digest, &context);
  for (size_t i = 0; i < WZ_MD5_DIGEST_LENGTH; i++) {
    // The high nibble goes first, so byte 0x0a becomes "0a", its leading zero kept.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  // This is index 32, so the caller's buffer must hold 33 bytes.
  hex[WZ_MD5_HEX_LENGTH] = 0;
}
