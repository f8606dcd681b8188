// torvane's checks of file sizes, free chains and key trees, running the
// built program on tables of the sample-table generator damaged byte by
// byte where the layout puts each field (the header's offsets, the
// independent walker of key pages): what each check prints, the verdict
// and the exit status.  Sums of row positions against their closed form.
#include "programs/torvane/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/torvane/check_fixture.h"

namespace {

using torvane_test::Case;
using torvane_test::CheckTest;
using torvane_test::Expect;
using torvane_test::format;
using torvane_test::kCorrupted;
using torvane_test::kUseable;
using torvane_test::ul;
namespace layout = wz_test::isam_layout;

// Two tables of fixed 10-byte rows with a unique i32 and a binary index:
// 40 rows (each index one page) and 400 (two levels); one of dynamic rows
// that were updated and deleted.
class Checks : public CheckTest {
 protected:
  // The base SetUp comes first because reading key layouts later needs the engine running. gtest
  // builds a new fixture for each test, so the tables are generated again every time, and the keys
  // of made_ are the names that a Case gives as its table.
  void SetUp() override {
    CheckTest::SetUp();
    made_["small"] = make("small", "fields n4 n6; key unique 4@f0; key 2@f1", 40, 3);
    // The cases that patch child pointers need this table: with 400 rows the root is a node page,
    // while in "small" the root is a leaf and holds keys straight after its length.
    made_["large"] = make("large", "fields n4 n6; key unique 4@f0; key 2@f1", 400, 5);
    // The last two arguments, 15 updates and 9 deletes, are what leave deleted blocks behind, so
    // that the delete chain has links to follow.
    made_["dynamic"] =
        make("dynamic", "fields n4 e20 b2; key unique 4@f0; key 2@f1s", 60, 7, 15, 9);
  }

  // A check that stops in the tree of index k (from 1) with the error.
  Expect fails_in_key(const std::string& table, uint32_t k, const std::string& error) {
    // k counts from 1 here, while root() and key_layout() count from 0. The headings run up to and
    // including the failing index, and checking() reads the state now, so call this after the
    // damage is done.
    return Expect{checking(table) + key_headings(k, 2),
                  "torvane: error: " + error + "\n" + kCorrupted, 255};
  }

  // Puts `levels` node pages of one child and no key above index 0's root,
  // at the end of the index file, the new root last; returns the first,
  // the parent of the old root.
  uint64_t deepen(const std::string& table, uint32_t levels) {
    // The width comes from the engine opening the table, so it is read while the index file is
    // still undamaged.
    const uint32_t width = key_layout(table, 0).child_pointer_bytes;
    uint64_t below = root(table, 0), first = 0;
    patch(table + ".ISM", [&](std::string* index) {
      first = index->size();
      for (uint32_t level = 0; level < levels; level++) {
        std::string node(1024, '\0');
        // The length word counts its own two bytes and the single child pointer, and its top bit
        // marks a node page. A pointer 3 bytes wide would give 0x8005.
        wz_test::put_le(&node, 0, 2, 0x8000 | (2 + width));
        // Child pointers hold the file position divided by 512, so a page at 2048 is stored as 4.
        wz_test::put_le(&node, 2, width, below / 512);
        // The size before the append is the position of the node being added. Taken after it, the
        // next level would point past this node instead of at it.
        below = index->size();
        index->append(node);
      }
      // Root and recorded length move together with the file, so the added depth is the only thing
      // a check can object to; without the new length it would also report the file's size.
      wz_test::put_le(index, layout::kStateKeyRoots, 4, below);
      wz_test::put_le(index, layout::kStateKeyFileLength, 4, index->size());
    });
    return first;
  }
};

TEST_F(Checks, FileSizes) {
  check({
      {"healthy",
       "small",
       {},
       [&](const std::string& t) {
         // A full run with nothing on stderr and status 0 is the baseline that the damaged cases
         // below differ from.
         return Expect{full(t), ""};
       }},
      {"a data file 7 bytes short: the size is corrected",
       "small",
       {},
       [&](const std::string& t) {
         const uint64_t length = state(t, layout::kStateDataFileLength);
         // Only the data file shrinks; the length kept in the index file stays as it was, and that
         // is the "Should be" number. A loss this small gives a warning and status 0, and both
         // trees are still walked.
         wz_test::run_command("truncate -s -7 '" + t + ".ISD'");
         return Expect{full(t),
                       format("torvane: warning: Size of datafile is: %-8lu       Should be: %lu\n",
                              ul(length - 7), ul(length)) +
                           kUseable};
       }},
      {"10 bytes short: the last row is outside",
       "small",
       {},
       [&](const std::string& t) {
         const uint64_t length = state(t, layout::kStateDataFileLength);
         wz_test::run_command("truncate -s -10 '" + t + ".ISD'");
         // The wrong size is an error but does not end the check. It goes on to the first index
         // and stops at the key of the lost row, so only one index heading appears. The page named
         // is the root, the only page of that tree.
         return Expect{
             checking(t) + key_headings(1, 2),
             format("torvane: error: Size of datafile is: %-8lu         Should be: %lu\n",
                    ul(length - 10), ul(length)) +
                 format("torvane: error: Found key at page %lu that points to record outside "
                        "datafile\n",
                        ul(root(t, 0))) +
                 kCorrupted,
             255};
       }},
      {"an index file longer than its state says",
       "small",
       {},
       [&](const std::string& t) {
         // The recorded length is left alone while the file grows by 100 zero bytes, so the file's
         // size is length + 100 and the state's number is the expected one.
         const uint64_t length = state(t, layout::kStateKeyFileLength);
         patch(t + ".ISM", [](std::string* index) { index->append(100, '\0'); });
         return Expect{full(t),
                       format("torvane: warning: Size of indexfile is: %-8lu      Should be: %lu\n",
                              ul(length + 100), ul(length)) +
                           kUseable};
       }},
      {"a state that counts a page the file lacks",
       "small",
       {},
       [&](const std::string& t) {
         // Read before set_state changes it, since the file's real size is still this value. The
         // extra 1024 bytes belong to no tree and no free chain, hence the second message about
         // unreferenced data.
         const uint64_t length = state(t, layout::kStateKeyFileLength);
         set_state(t, layout::kStateKeyFileLength, length + 1024);
         return Expect{full(t),
                       format("torvane: error: Size of indexfile is: %-8lu        Should be: %lu\n",
                              ul(length), ul(length + 1024)) +
                           "torvane: warning: Some data are unreferenced in keyfile\n" + kCorrupted,
                       1};
       }},
      {"a data file near its limit",
       "small",
       {},
       [&](const std::string& t) {
         // The limit is set 10 bytes above the length in use, and the message shows the limit less
         // one: a length of 400 would give a limit of 410 and print "400 of 409 used".
         const uint64_t length = state(t, layout::kStateDataFileLength);
         const size_t base = base_pos(t);
         patch(t + ".ISM", [&](std::string* index) {
           wz_test::put_le(index, base + layout::kBaseMaxDataFileLength, 4, length + 10);
         });
         return Expect{full(t),
                       format("torvane: warning: Datafile is almost full, %10lu of %10lu used\n",
                              ul(length), ul(length + 9)) +
                           kUseable};
       }},
      {"... not told when very silent",
       "small",
       {"-s", "-s"},
       [&](const std::string& t) {
         // Same damage as the case before. Given twice, -s drops the warning and its verdict along
         // with the headings, and the status stays 0.
         const uint64_t length = state(t, layout::kStateDataFileLength);
         const size_t base = base_pos(t);
         patch(t + ".ISM", [&](std::string* index) {
           wz_test::put_le(index, base + layout::kBaseMaxDataFileLength, 4, length + 10);
         });
         return Expect{"", ""};
       }},
  });
}

TEST_F(Checks, KeyTrees) {
  check({
      {"two equal values in a unique key",
       "small",
       {},
       [&](const std::string& t) {
         // The root is a leaf, so its first entry starts at page + 2, behind the length word.
         // key_length is the distance from one entry to the next; only the 4 bytes of the value
         // are copied, and the rest of the second entry is kept.
         const uint64_t page = root(t, 0);
         const uint32_t entry = key_layout(t, 0).key_length;
         patch(t + ".ISM", [&](std::string* index) {
           index->replace(page + 2 + entry, 4, index->substr(page + 2, 4));
         });
         return fails_in_key(t, 1, format("Found dupplicated key at page %lu", ul(page)));
       }},
      {"two keys swapped",
       "small",
       {},
       [&](const std::string& t) {
         // Whole entries change places here, each keeping its own row pointer, so only the order
         // is wrong. Index 1 in the file is index 2 in the output, and the first index passes
         // before it.
         const uint64_t page = root(t, 1);
         const uint32_t entry = key_layout(t, 1).key_length;
         patch(t + ".ISM", [&](std::string* index) {
           const std::string first = index->substr(page + 2, entry);
           index->replace(page + 2, entry, index->substr(page + 2 + entry, entry));
           index->replace(page + 2 + entry, entry, first);
         });
         return fails_in_key(t, 2, format("Key in wrong position at page %lu", ul(page)));
       }},
      {"a used length above the page length",
       "small",
       {},
       [&](const std::string& t) {
         const uint64_t page = root(t, 0);
         // One more than the 1024 bytes of a page, the smallest used length that cannot fit.
         patch(t + ".ISM", [&](std::string* index) { wz_test::put_le(index, page, 2, 1025); });
         return fails_in_key(t, 1, format("Wrong pageinfo at page: %lu", ul(page)));
       }},
      {"a used length short of the last key",
       "small",
       {},
       [&](const std::string& t) {
         const uint64_t page = root(t, 0);
         const uint32_t entry = key_layout(t, 0).key_length;
         uint64_t used = 0;
         patch(t + ".ISM", [&](std::string* index) {
           // With the last byte cut off, the last entry no longer fits, and the second number
           // printed is where that entry starts. If entries were 8 bytes, 40 of them would use
           // 322; the patch makes that 321, and 321 + 1 - 8 gives 314.
           used = wz_test::get_le(*index, page, 2) - 1;
           wz_test::put_le(index, page, 2, used);
         });
         return fails_in_key(t, 1,
                             format("Keyblock size at page %lu is not correct.  Block length: %lu  "
                                    "key length: %lu",
                                    ul(page), ul(used), ul(used + 1 - entry)));
       }},
      {"a root below the key pages",
       "small",
       {},
       [&](const std::string& t) {
         // Position 512 lies in the header. A bad root is reported as a page that can't be read,
         // unlike a bad child pointer, which is reported with the page that holds it.
         set_state(t, layout::kStateKeyRoots, 512);
         return fails_in_key(t, 1, "Can't read indexpage from filepos: 512");
       }},
      {"a child pointing at its own page",
       "large",
       {},
       [&](const std::string& t) {
         // In a node page the first child pointer comes before the first key, at page + 2. Aimed
         // at the root itself it would send the walk round in a loop; the message names the same
         // page twice.
         const uint64_t page = root(t, 0);
         const uint32_t width = key_layout(t, 0).child_pointer_bytes;
         patch(t + ".ISM",
               [&](std::string* index) { wz_test::put_le(index, page + 2, width, page / 512); });
         return fails_in_key(t, 1,
                             format("Wrong pagepointer: %lu at page: %lu", ul(page), ul(page)));
       }},
      {"a page with two parents",
       "large",
       {},
       [&](const std::string& t) {
         const uint64_t page = root(t, 0);
         const wz_test::KeyLayout key = key_layout(t, 0);
         const uint32_t width = key.child_pointer_bytes;
         uint64_t first = 0;
         patch(t + ".ISM", [&](std::string* index) {
           first = wz_test::get_le(*index, page + 2, width);
           // The second child pointer follows the length word, the first pointer and the first
           // key. It now repeats the first, and the error comes when that child is met again; the
           // message gives positions, so the stored number is multiplied by 512.
           wz_test::put_le(index, page + 2 + width + key.key_length, width, first);
         });
         return fails_in_key(
             t, 1, format("Wrong pagepointer: %lu at page: %lu", ul(first * 512), ul(page)));
       }},
      {"a child pointing into the header",
       "large",
       {},
       [&](const std::string& t) {
         const uint64_t page = root(t, 0);
         const uint32_t width = key_layout(t, 0).child_pointer_bytes;
         // The stored 1 stands for position 512, before the first key page.
         patch(t + ".ISM", [&](std::string* index) { wz_test::put_le(index, page + 2, width, 1); });
         return fails_in_key(t, 1, format("Wrong pagepointer: 512 at page: %lu", ul(page)));
       }},
      {"a tree 64 levels deep",
       "small",
       {},
       [&](const std::string& t) {
         // The old root is a leaf and counts as one level, so 63 pages above it make 64, the
         // deepest tree accepted.
         deepen(t, 63);
         return Expect{full(t), ""};
       }},
      {"a tree 65 levels deep",
       "small",
       {},
       [&](const std::string& t) {
         // The old root must be read before deepen() replaces it. With 64 pages above, this leaf
         // is level 65, and the page reported is the one deepen() returns, which holds the pointer
         // to it.
         const uint64_t leaf = root(t, 0);
         const uint64_t last = deepen(t, 64);
         return fails_in_key(t, 1,
                             format("Wrong pagepointer: %lu at page: %lu", ul(leaf), ul(last)));
       }},
      {"a child one page past the recorded length, which the file holds",
       "large",
       {},
       [&](const std::string& t) {
         const uint64_t page = root(t, 0);
         const uint32_t width = key_layout(t, 0).child_pointer_bytes;
         const uint64_t length = state(t, layout::kStateKeyFileLength);
         patch(t + ".ISM", [&](std::string* index) {
           // The copy must land exactly at the recorded length for the new pointer to be right. A
           // failed ASSERT leaves only this lambda, and patch() then writes the bytes back
           // unchanged.
           ASSERT_EQ(index->size(), length);
           // The first child moved behind the recorded end.
           const uint64_t child = wz_test::get_le(*index, page + 2, width) * 512;
           // The copied page has valid contents, so its position alone can be objected to. The
           // state's length is not raised, which also brings the size warning.
           index->append(index->substr(child, 1024));
           wz_test::put_le(index, page + 2, width, length / 512);
         });
         // Unlike the other bad child pointers, this one does not end the walk: both indexes get
         // their headings and the status is 0. The page the pointer used to name has lost its
         // parent, in line with the unreferenced data.
         return Expect{full(t),
                       format("torvane: warning: Size of indexfile is: %-8lu      Should be: %lu\n",
                              ul(length + 1024), ul(length)) +
                           format("torvane: error: Wrong pagepointer: %lu at page: %lu\n",
                                  ul(length), ul(page)) +
                           "torvane: warning: Some data are unreferenced in keyfile\n" + kCorrupted,
                       0};
       }},
  });
}

TEST_F(Checks, FreeChains) {
  check({
      {"a delete chain one link short",
       "dynamic",
       {},
       [&](const std::string& t) {
         const uint64_t deleted = state(t, layout::kStateDeleted);
         // The chain itself is untouched; only the count rises, so the links end one before the
         // count does. The "Deleted blocks" line shows the raised count too, as full() reads the
         // state afterwards.
         set_state(t, layout::kStateDeleted, deleted + 1);
         return Expect{full(t, "- check record links\n"),
                       "torvane: error: delete-link-chain corrupted\n" +
                           format("torvane: warning: Found %10lu deleted blocks       Should be: "
                                  "%lu\n",
                                  ul(deleted), ul(deleted + 1)) +
                           kCorrupted,
                       1};
       }},
      {"a delete chain one link long",
       "dynamic",
       {},
       [&](const std::string& t) {
         // Walked before the count is lowered, because blocks() hands the state's counters to the
         // walker and expects it to find no problems.
         const wz_test::DynWalk walk = blocks(t);
         const uint64_t deleted = state(t, layout::kStateDeleted);
         const uint64_t empty = state(t, layout::kStateEmptyBytes);
         uint64_t last_length = 0;
         // The count will run out one link before the chain ends, so the bytes of the chain's last
         // block are missing from the unused space that the check adds up. The number of deleted
         // blocks found is still the true one.
         for (const wz_test::DynBlock& b : walk.blocks)
           if (b.pos == walk.delete_chain.back()) last_length = b.length;
         set_state(t, layout::kStateDeleted, deleted - 1);
         return Expect{
             full(t, "- check record links\n"),
             format("torvane: warning: Not used space is supposed to be: %lu but is: %lu\n",
                    ul(empty), ul(empty - last_length)) +
                 "torvane: error: delete-link-chain corrupted\n" +
                 format("torvane: warning: Found %10lu deleted blocks       Should be: %lu\n",
                        ul(deleted), ul(deleted - 1)) +
                 kCorrupted,
             1};
       }},
      {"a free page's link off the page grid",
       "large",
       {},
       [&](const std::string& t) {
         // A page of the file taken as the head of a free chain whose link
         // leads into the header.
         const uint64_t length = state(t, layout::kStateKeyFileLength);
         patch(t + ".ISM", [&](std::string* index) {
           index->append(1024, '\0');
           wz_test::put_le(index, length, 4, 512);
           // The extra 4 bytes select the second index's chain. Its head is the page just
           // appended, whose first 4 bytes are the link to the next free page; the recorded length
           // is raised so that the sizes still agree.
           wz_test::put_le(index, layout::kStateKeyFree + 4, 4, length);
           wz_test::put_le(index, layout::kStateKeyFileLength, 4, length + 1024);
         });
         return Expect{checking(t) + key_headings(2, 2),
                       "torvane: error: delete-link-chain corrupted\n" + std::string(kCorrupted),
                       1};
       }},
      {"... and printed, with the rows' chain, under --verbose",
       "dynamic",
       {"-v"},
       [&](const std::string& t) {
         // The table is undamaged, and the expected lists come from the test's own chain walkers,
         // not from the program. Indexes are numbered from 1, and each position is padded to 10
         // characters.
         std::string chains;
         for (uint32_t k = 0; k < 2; k++) {
           chains += format("index %2u:       ", k + 1);
           for (uint64_t link : free_pages(t, k)) chains += format("%10lu", ul(link));
           chains += "\n";
         }
         chains += "Recordlinks:    ";
         for (uint64_t link : blocks(t).delete_chain) chains += format("%10lu", ul(link));
         return Expect{checking(t, chains + "\n\n") + key_headings(2, 2) + "- check record links\n",
                       ""};
       }},
  });
}

// The headings are left out under --silent, and the table is named
// before its first message; one index in use prints no index headings;
// the quick check leaves the data file alone.
TEST_F(Checks, OptionsThatChangeWhatIsPrinted) {
  check({
      {"silent",
       "dynamic",
       {"-s"},
       [&](const std::string& t) {
         // One -s removes the headings but keeps warnings and errors. Both numbers are read after
         // this change, so the true count is the state less one.
         set_state(t, layout::kStateDeleted, state(t, layout::kStateDeleted) + 1);
         return Expect{"",
                       "torvane: ISAM file <T>\ntorvane: error: delete-link-chain corrupted\n" +
                           format("torvane: warning: Found %10lu deleted blocks       Should be: "
                                  "%lu\n",
                                  ul(state(t, layout::kStateDeleted) - 1),
                                  ul(state(t, layout::kStateDeleted))) +
                           kCorrupted,
                       1};
       }},
      // The pages of the index left out are not accounted for.
      {"one key used",
       "dynamic",
       {"-k", "1"},
       [&](const std::string& t) {
         // With one index in use the index headings vanish, and the pages of the second index
         // count as unreferenced, which is a warning with status 0.
         return Expect{
             checking(t) + "- check record links\n",
             "torvane: warning: Some data are unreferenced in keyfile\n" + std::string(kUseable)};
       }},
      {"quick",
       "dynamic",
       {"-q"},
       [&](const std::string& t) {
         // Compared with a full check of this table, the "- check record links" heading is
         // missing, as the data file is not walked.
         return Expect{checking(t) + key_headings(2, 2), ""};
       }},
      {"extended, fixed rows",
       "large",
       {"-e"},
       [&](const std::string& t) {
         // Without -e, a table of fixed rows gets no heading for its data at all.
         return Expect{full(t, "- check records and index references\n"), ""};
       }},
  });
}

TEST(CalcChecksum, SumsUpToNModulo32Bits) {
  // Small sums added up one by one; large ones from the closed form in 64
  // bits; all ones, the sum of a table without rows, is 0.
  for (uint32_t n : {0u, 1u, 2u, 3u, 100u, 65535u}) {
    // None of these sums wraps: the largest, for 65535, is 2147450880.
    uint32_t sum = 0;
    for (uint32_t i = 1; i <= n; i++) sum += i;
    EXPECT_EQ(calc_checksum(n), sum) << n;
  }
  // From 65536 on, n * (n + 1) no longer fits 32 bits even where the halved sum does; 92681 is the
  // last n whose sum still fits, at 4294930221. The 64-bit product holds for all values listed,
  // and the cast keeps the low 32 bits.
  for (uint64_t n : {65536ull, 92681ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFEull})
    EXPECT_EQ(calc_checksum(static_cast<uint32_t>(n)), static_cast<uint32_t>(n * (n + 1) / 2)) << n;
  // Kept out of the loop because the closed form would give 0x80000000 here, not 0.
  EXPECT_EQ(calc_checksum(0xFFFFFFFFu), 0u);
}

}  // namespace
