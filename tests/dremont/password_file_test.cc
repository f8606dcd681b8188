// dremont's letters: the mapping from random bytes is unbiased (every byte
// value once gives every letter equally often), and get_pass draws until
// all letters are there.  The password file's last look before its rename:
// what changed between the creation of the new file and the rename is
// found, and nothing is renamed over or into the wrong file, nor into a
// folder swapped in on the way.

#include "programs/dremont/password_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "tests/support/test_support.h"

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

// Something changes between the creation of the new file and its rename.
TEST(PasswordFileTest, TheLastLookBeforeTheRename) {
  const std::string line = "alice:" + std::string(32, 'a') + "\n";
  const std::string victim_line = "victim\n";
  struct Case {
    const char* name;
    // Changes the folder: the name, the new file's temporary name, the
    // victim file.
    std::function<void(const std::string&, const std::string&, const std::string&)> change;
    password_file_step step;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&, const std::string&) {}, password_file_step::kDone},
      {"the temporary name made a link to another file",
       [](const std::string&, const std::string& temp, const std::string& victim) {
         ASSERT_EQ(rename(temp.c_str(), (temp + ".moved").c_str()), 0);
         ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
       },
       password_file_step::kTempChanged},
      {"the temporary name made another regular file",
       [](const std::string&, const std::string& temp, const std::string& victim) {
         ASSERT_EQ(rename(temp.c_str(), (temp + ".moved").c_str()), 0);
         ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0);
       },
       password_file_step::kTempChanged},
      {"the name made a link",
       [](const std::string& name, const std::string&, const std::string& victim) {
         ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
       },
       password_file_step::kNotRegular},
      {"the name made a second link of a file",
       [](const std::string& name, const std::string&, const std::string& victim) {
         ASSERT_EQ(link(victim.c_str(), name.c_str()), 0);
       },
       password_file_step::kLinked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wz_test::TempDir dir;
    const std::string name = dir.file("passwords");
    const std::string victim = dir.file("victim");
    wz_test::write_file(victim, victim_line);
    struct stat victim_before = wz_test::lstat_of(victim);

    password_file_new created;
    int error = -1;
    ASSERT_EQ(password_file_create(name.c_str(), &created, &error), password_file_step::kDone);
    EXPECT_EQ(error, 0);
    ASSERT_GE(created.fd, 0);
    EXPECT_EQ(created.temp_name.rfind(name + ".", 0), 0u) << created.temp_name;
    EXPECT_EQ(wz_test::lstat_of(created.temp_name).st_mode & 07777, 0600u);
    const std::string temp = created.temp_name;
    c.change(name, temp, victim);

    EXPECT_EQ(password_file_commit(&created, line, &error), c.step);
    EXPECT_EQ(created.fd, -1);
    EXPECT_EQ(wz_test::read_file(victim), victim_line);
    EXPECT_EQ(wz_test::lstat_of(victim).st_mode, victim_before.st_mode);
    if (c.step == password_file_step::kDone) {
      EXPECT_EQ(wz_test::read_file(name), line);
      EXPECT_FALSE(wz_test::path_exists(temp));
    } else if (c.step == password_file_step::kTempChanged) {
      // The file written is where it was moved; nothing was renamed.
      EXPECT_EQ(wz_test::read_file(temp + ".moved"), line);
      EXPECT_FALSE(wz_test::path_exists(name));
      EXPECT_TRUE(wz_test::path_exists(temp));  // not ours to remove
    } else {
      // The name keeps what was put there; the new file is gone.
      EXPECT_EQ(wz_test::read_file(name), victim_line);
      EXPECT_FALSE(wz_test::path_exists(temp));
    }
  }
}

// The name's folder is held from the look at the name on: a folder on the
// way swapped for a link to another one between the creation and the
// rename changes nothing of where the file goes.
TEST(PasswordFileTest, TheFolderFoundIsTheFolderWritten) {
  wz_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0700), 0);
  const std::string line = "alice:" + std::string(32, 'b') + "\n";
  password_file_new created;
  int error = -1;
  ASSERT_EQ(password_file_create(dir.file("d/passwords").c_str(), &created, &error), password_file_step::kDone);
  ASSERT_EQ(rename(dir.file("d").c_str(), dir.file("d.moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", dir.file("d").c_str()), 0);
  EXPECT_EQ(password_file_commit(&created, line, &error), password_file_step::kDone);
  EXPECT_EQ(wz_test::read_file(dir.file("d.moved/passwords")), line);
  EXPECT_FALSE(wz_test::path_exists(dir.file("elsewhere/passwords")));
}
