// The MD5 message digest (RFC 1321) under the client library's names, for
// the password file and the manager login.
//
// The digest itself is Nettle's; these calls only give it the names and the
// argument order that the programs use.
//
// Invariants:
//   * A context is set up by wz_MD5Init before the first wz_MD5Update;
//     wz_MD5Final writes the 16-byte digest and leaves the context set up
//     afresh, as after wz_MD5Init.
//   * Feeding the message in any number of pieces gives the same digest as
//     feeding it at once.
//
// Built by: manager/md5.cc.  Tested by: tests/manager/md5_test.cc.
#pragma once

#include <nettle/md5.h>

#include <cstddef>

inline constexpr size_t WZ_MD5_DIGEST_LENGTH = 16;

struct wz_md5_ctx {
  md5_ctx state;
};

void wz_MD5Init(wz_md5_ctx* context);
void wz_MD5Update(wz_md5_ctx* context, const unsigned char* input, size_t length);
void wz_MD5Final(unsigned char digest[WZ_MD5_DIGEST_LENGTH], wz_md5_ctx* context);

// The digest of `length` bytes as 32 lowercase hexadecimal digits ("%02x"
// per byte) and a NUL: the form of the password file and the login.
inline constexpr size_t WZ_MD5_HEX_LENGTH = 2 * WZ_MD5_DIGEST_LENGTH;
void wz_md5_hex(const void* data, size_t length, char hex[WZ_MD5_HEX_LENGTH + 1]);
