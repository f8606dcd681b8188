// dremont's letters: the mapping from random bytes is unbiased (every byte
// value once gives every letter equally often), and get_pass draws until
// all letters are there.

#include "programs/dremont/password_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using namespace std::string_literals;

TEST(PasswordLettersTest, EveryByteValueOnceGivesEveryLetterNineTimes) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; i++) bytes[i] = static_cast<unsigned char>(i);
  char letters[256];
  size_t made = password_letters(bytes, sizeof bytes, letters, sizeof letters);
  ASSERT_EQ(made, 234u);
  std::map<char, int> counts;
  for (size_t i = 0; i < made; i++) counts[letters[i]]++;
  ASSERT_EQ(counts.size(), 26u);
  for (auto [letter, count] : counts) {
    EXPECT_GE(letter, 'a');
    EXPECT_LE(letter, 'z');
    EXPECT_EQ(count, 9) << letter;
  }
}

TEST(PasswordLettersTest, HighBytesAreDrawnAgainAndTheWantStops) {
  struct Case {
    std::string bytes;
    size_t want;
    std::string letters;
  };
  const Case cases[] = {
      {"\xea\xff\xf0"s, 16, ""},         // 234, 255, 240: none
      {"\xe9\xea\x00\x1a"s, 16, "zaa"},  // 233 is the last byte taken
      {"\x00\x01\x02\x03"s, 2, "ab"},    // no more than asked for
      {"\x19\xeb\x1a"s, 1, "z"},
  };
  for (const Case& c : cases) {
    char out[16];
    size_t made =
        password_letters(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), out, c.want);
    EXPECT_EQ(std::string(out, made), c.letters);
  }
}

TEST(PasswordLettersTest, GetPassGivesSixteenLettersAndReachesEveryLetter) {
  std::map<char, int> seen;
  for (int i = 0; i < 200; i++) {
    char buffer[kPasswordLength + 1];
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(get_pass(buffer, kPasswordLength), 0);
    ASSERT_EQ(strlen(buffer), kPasswordLength);
    for (char c : std::string(buffer)) {
      ASSERT_TRUE(c >= 'a' && c <= 'z') << buffer;
      seen[c]++;
    }
  }
  EXPECT_EQ(seen.size(), 26u);
}

}  // namespace
