// The client library's MD5: RFC 1321's own test suite, and seeded random
// messages of the lengths around the 64-byte block and its 56-byte padding
// limit, fed whole and in pieces, against Python's hashlib and md5sum.

#include "manager/wz_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The digest of the message fed in pieces cut at the given lengths (the
// rest in one last piece), as hexadecimal.
std::string digest_in_pieces(const std::string& message, const std::vector<size_t>& cuts) {
  wz_md5_ctx context;
  wz_MD5Init(&context);
  size_t at = 0;
  for (size_t cut : cuts) {
    // A cut longer than what is left is trimmed to it, so the cuts may add up to more than the
    // message; a cut of 0 feeds an empty piece.
    size_t n = std::min(cut, message.size() - at);
    wz_MD5Update(&context, reinterpret_cast<const unsigned char*>(message.data() + at), n);
    at += n;
  }
  // With no cuts this feeds the whole message; when the cuts used it up, the length here is 0.
  wz_MD5Update(&context, reinterpret_cast<const unsigned char*>(message.data() + at), message.size() - at);
  unsigned char digest[WZ_MD5_DIGEST_LENGTH];
  wz_MD5Final(digest, &context);
  // The digest is raw bytes and may hold a zero, so the string is built with an explicit length.
  return wz_test::hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST(Md5Test, RfcTestSuite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  static const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(digest_in_pieces(c.message, {}), c.digest);
    // One more than the digits, for the terminating null that EXPECT_STREQ relies on.
    char hex[WZ_MD5_HEX_LENGTH + 1];
    wz_md5_hex(c.message, strlen(c.message), hex);
    EXPECT_STREQ(hex, c.digest);
  }
}

// There is no second wz_MD5Init: the expected value is the digest of "a" alone, so anything left
// over from "abc" would show.
TEST(Md5Test, FinalStartsTheContextAfresh) {
  wz_md5_ctx context;
  unsigned char digest[WZ_MD5_DIGEST_LENGTH];
  wz_MD5Init(&context);
  wz_MD5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
  wz_MD5Final(digest, &context);
  wz_MD5Update(&context, reinterpret_cast<const unsigned char*>("a"), 1);
  wz_MD5Final(digest, &context);
  EXPECT_EQ(wz_test::hex(std::string(reinterpret_cast<char*>(digest), sizeof digest)),
            "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5Test, RandomMessagesAgainstHashlibAndMd5sum) {
  wz_test::TempDir dir;
  // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
  // needs a second. 119 and 120 are the same edge one block later.
  static const size_t kLengths[] = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100003};
  std::vector<std::string> names, ours;
  // A fixed seed repeats the same cuts on every run, so a failure can be reproduced.
  std::mt19937 cut_source(43);
  for (size_t i = 0; i < std::size(kLengths); i++) {
    std::string message = wz_test::random_bytes(kLengths[i], static_cast<uint32_t>(1000 + i));
    std::string name = dir.file("m" + std::to_string(i));
    wz_test::write_file(name, message);
    names.push_back(name);
    std::string whole = digest_in_pieces(message, {});
    // Pieces of random lengths up to a little over two blocks.
    std::vector<size_t> cuts;
    // The last cut may run past the end; digest_in_pieces trims it.
    for (size_t at = 0; at < message.size();) {
      cuts.push_back(cut_source() % 150);
      at += cuts.back();
    }
    // This only shows that cutting changes nothing; whether the digest is right is settled against
    // the other programs below.
    EXPECT_EQ(digest_in_pieces(message, cuts), whole) << "length " << kLengths[i];
    ours.push_back(whole);
  }

  std::string list;
  // The quotes keep each path one shell word. Both programs answer in argument order, so output
  // line i belongs to names[i].
  for (const std::string& name : names) list += " '" + name + "'";
  int status = -1;
  std::string python = wz_test::run_command(
      "python3 -c 'import hashlib, sys\n"
      "for n in sys.argv[1:]: print(hashlib.md5(open(n, \"rb\").read()).hexdigest())'" +
          list,
      &status);
  ASSERT_EQ(status, 0);
  std::string md5sum = wz_test::run_command("md5sum" + list, &status);
  ASSERT_EQ(status, 0);

  std::istringstream python_lines(python), md5sum_lines(md5sum);
  for (size_t i = 0; i < names.size(); i++) {
    std::string theirs, sum_digest, sum_name;
    python_lines >> theirs;
    // The name is read only to move on to the next line, which needs paths without whitespace.
    // Missing output leaves the strings empty and fails the comparison.
    md5sum_lines >> sum_digest >> sum_name;
    EXPECT_EQ(ours[i], theirs) << "length " << kLengths[i];
    EXPECT_EQ(ours[i], sum_digest) << "length " << kLengths[i];
  }
}

}  // namespace
