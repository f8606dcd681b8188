// Table creation, checked against an independent reader of the header
// (header_oracle.py, Python's struct module): options, field and key
// adjustments, pointer widths and limits, and what a refused or failed
// creation leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/nisam.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using engine_test::HeaderFields;
using engine_test::read_header_oracle;

constexpr int64_t kAllOnes = 0xFFFFFFFF;

class Create : public EngineTest {
 protected:
  HeaderFields created(const std::string& description) {
    create(description);
    return read_header_oracle(index_file());
  }
  bool exists(const std::string& path) { return std::filesystem::exists(path); }
};

// Expected header fields after creating a description.
struct Expectation {
  const char* description;
  std::vector<std::pair<const char*, int64_t>> fields;
};

void expect_fields(const HeaderFields& got, const Expectation& want) {
  for (const auto& [name, value] : want.fields) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << want.description << ": no " << name;
    EXPECT_EQ(it->second, value) << want.description << ": " << name;
  }
}

// Creates each table in a directory of its own and checks the header (all
// headers read by one run of the reader), that the data file was made
// unless only the index was asked for, and that open accepts what creation
// wrote (a compressed table also needs its data file's own header, which
// these tables lack).
void create_and_check(const std::vector<Expectation>& cases) {
  wz_test::TempDir dir;
  std::vector<std::string> names, index_files;
  std::vector<wz_test::TableSpec> specs;
  for (const Expectation& c : cases) {
    SCOPED_TRACE(c.description);
    names.push_back(dir.file("t" + std::to_string(names.size())));
    index_files.push_back(names.back() + ".ISM");
    specs.push_back(wz_test::parse_table_spec(c.description));
    ASSERT_EQ(wz_test::create_table(names.back(), specs.back()), 0) << wz_errno;
  }
  std::vector<HeaderFields> headers = read_header_oracle(index_files);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].description);
    expect_fields(headers[i], cases[i]);
    const std::string& name = names[i];
    bool data_file = std::filesystem::exists(name + ".ISD");
    EXPECT_EQ(data_file, !(specs[i].create_flags & ISAM_CREATE_INDEX_ONLY));
    if (data_file && !(headers[i]["header.options"] & ISAM_OPT_COMPRESSED)) {
      isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_ONLY, 0);
      EXPECT_NE(info, nullptr) << "open: " << wz_errno;
      if (info) {
        EXPECT_EQ(nisam_close(info), 0);
      }
    }
  }
}

TEST_F(Create, OneTenByteFieldWithAUniqueKey) {
  time_t before = time(nullptr);
  HeaderFields h = created("fields n10; key unique 1@f0");
  time_t after = time(nullptr);
  expect_fields(h, {"one field, one key",
                    {{"header.magic_ok", 1},
                     {"header.version", 2},
                     {"header.options", 0},
                     {"header.header_length", 694},
                     {"header.state_length", 200},
                     {"header.base_length", 156},
                     {"header.base_pos", 512},
                     {"header.unused", 0},
                     {"state.records", 0},
                     {"state.deleted", 0},
                     {"state.delete_link", kAllOnes},
                     {"state.key_file_length", 1024},
                     {"state.data_file_length", 0},
                     {"state.split", 0},
                     {"state.empty_bytes", 0},
                     {"state.writer_pid", getpid()},
                     {"state.writer_count", 0},
                     {"state.key_root.0", kAllOnes},
                     {"state.key_free.0", kAllOnes},
                     {"state.key_root.1", 0},
                     {"state.key_free.15", 0},
                     {"state.unused", 0},
                     {"state.keys_in_use", 1},
                     {"state.padding_nonzero", 0},
                     {"base.key_start", 1024},
                     {"base.max_records", 0},
                     {"base.reserved_records", 0},
                     {"base.max_packed_length", 10},
                     {"base.max_data_file_length", kAllOnes},
                     {"base.max_key_file_length", kAllOnes},
                     {"base.record_length", 10},
                     {"base.options", 0},
                     {"base.packed_record_length", 10},
                     {"base.min_packed_length", 10},
                     {"base.min_block_length", 10},
                     {"base.data_pointer_bytes", 4},
                     {"base.child_pointer_bytes", 3},
                     {"base.keys", 1},
                     {"base.blobs", 0},
                     {"base.max_block_length", 1024},
                     {"base.max_key_length", 24},
                     {"base.fields", 1},
                     {"base.flag_bytes", 0},
                     {"base.flag_bytes_copy", 0},
                     {"base.check_time", 0},
                     {"base.rows_per_key.0", 1},
                     {"base.sort_key", 0xFFFF},
                     {"key.0.flag", 1},
                     {"key.0.segments", 1},
                     {"key.0.block_length", 1024},
                     {"key.0.key_length", 14},
                     {"key.0.min_length", 14},
                     {"key.0.max_length", 14},
                     {"key.0.seg.0.type", 1},
                     {"key.0.seg.0.flag", 0},
                     {"key.0.seg.0.start", 0},
                     {"key.0.seg.0.length", 10},
                     {"key.0.seg.1.type", 0},
                     {"key.0.seg.1.length", 4},
                     {"field.0.type", 0},
                     {"field.0.length", 10},
                     {"definitions.end", 694},
                     {"file.size", 1024},
                     {"file.tail_nonzero", 0}}});
  EXPECT_GE(h["state.create_version"], before);
  EXPECT_LE(h["state.create_version"], after);
  EXPECT_EQ(h["base.create_time"], h["state.create_version"]);
  EXPECT_EQ(wz_test::read_file(data_file()), "");
  EXPECT_TRUE(exists(data_file()));
}

// Row estimates choose the data-pointer width, which the key length, the
// data-file limit and the size estimate (child-pointer width) follow.
TEST_F(Create, RowEstimateChoosesPointerWidths) {
  const std::vector<Expectation> cases = {
      {"fields n10; key unique 1@f0; rows 1000",
       {{"base.data_pointer_bytes", 2},
        {"key.0.key_length", 12},
        {"key.0.seg.1.length", 2},
        {"base.max_data_file_length", 655360},
        {"base.child_pointer_bytes", 1},
        {"base.max_key_file_length", 131072},
        {"base.max_records", 1000}}},
      {"fields n10; key unique 1@f0; rows 100000",
       {{"base.data_pointer_bytes", 3},
        {"key.0.key_length", 13},
        {"base.max_data_file_length", 167772160},
        {"base.child_pointer_bytes", 2},
        {"base.max_key_file_length", 33554432}}},
      {"fields n10; key unique 1@f0; rows 20000000",
       {{"base.data_pointer_bytes", 4},
        {"key.0.key_length", 14},
        {"base.max_data_file_length", kAllOnes},
        {"base.child_pointer_bytes", 3}}},
      // A row estimate of 0 with packed rows of 255 bytes or more: 3 bytes,
      // and rows of 256 bytes or more address the whole 32-bit file.
      {"fields n300; rows 0",
       {{"base.data_pointer_bytes", 3}, {"base.max_data_file_length", kAllOnes}}},
      // The reserve estimate is cut to the row estimate.
      {"fields n10; rows 5; reserve 9", {{"base.reserved_records", 5}, {"base.max_records", 5}}},
  };
  create_and_check(cases);
}

// Flag bits, blobs and packed rows.
TEST_F(Create, FieldAdjustments) {
  const std::vector<Expectation> cases = {
      // Ten flag bits keep the one-byte skip-zero field.
      {"fields e5 e5 e5 e5 e5 e5 e5 e5 e5 z1",
       {{"base.flag_bytes", 2},
        {"base.flag_bytes_copy", 2},
        {"field.9.type", 3},
        {"base.options", 1},
        {"base.record_length", 46},
        {"base.min_packed_length", 11},
        {"base.max_packed_length", 57},
        {"base.packed_record_length", 48},
        {"base.data_pointer_bytes", 4},
        {"base.max_data_file_length", kAllOnes}}},
      // Nine would leave one bit in the last flag byte: the skip-zero field
      // is stored whole instead.
      {"fields e5 e5 e5 e5 e5 e5 e5 e5 z1",
       {{"base.flag_bytes", 1},
        {"field.8.type", 0},
        {"field.8.length", 1},
        {"base.min_packed_length", 10},
        {"base.max_packed_length", 50}}},
      // A field longer than 255 bytes may need a 2-byte length.
      {"fields p300", {{"base.max_packed_length", 303}, {"base.min_packed_length", 2}}},
      // A blob given as 6 record bytes keeps a 2-byte length.
      {"fields n4 b2",
       {{"field.1.type", 4},
        {"field.1.length", 2},
        {"base.blobs", 1},
        {"base.record_length", 10},
        {"base.packed_record_length", 7},
        {"base.max_packed_length", 65536 + 4 + 1 + 10},
        {"base.min_block_length", 20},
        {"base.options", 1}}},
      // A 4-byte length makes rows unlimited.
      {"fields n4 b4; rows 10",
       {{"field.1.length", 4},
        {"base.max_packed_length", kAllOnes},
        {"base.data_pointer_bytes", 4}}},
      // Short packed rows: the smallest block is the row itself, at least 8.
      {"fields e6", {{"base.min_block_length", 8}, {"base.packed_record_length", 7}}},
      {"fields n5 z3 c4 v2 07",
       {{"base.min_packed_length", 5 + 4 + 2 + 1},
        {"base.flag_bytes", 1},
        {"base.record_length", 21},
        {"base.options", 1}}},
  };
  create_and_check(cases);
}

// Blobs of 3-byte lengths each allow 16 MiB: 300 of them pass 32 bits,
// which leaves the longest packed row unlimited rather than wrapped.
TEST_F(Create, LongestPackedRowSumsIn64Bits) {
  std::string many = "fields";
  for (int i = 0; i < 300; i++) many += " b3";
  std::string fewer = "fields";
  for (int i = 0; i < 200; i++) fewer += " b3";
  create_and_check({{many.c_str(),
                     {{"base.max_packed_length", kAllOnes},
                      {"base.blobs", 300},
                      {"base.flag_bytes", 38},
                      {"base.record_length", 2100}}},
                    {fewer.c_str(),
                     {{"base.max_packed_length", 200LL * (16777216 + 4) + 25 + 1400}}}});
}

TEST_F(Create, KeyAdjustments) {
  const std::vector<Expectation> cases = {
      // A prefix-packed first segment longer than 127 bytes is stored whole.
      {"fields n200; key packed 1@f0",
       {{"key.0.flag", 0},
        {"key.0.seg.0.flag", 0},
        {"base.options", 0},
        {"key.0.max_length", 204},
        {"key.0.min_length", 204},
        {"base.max_key_length", 208}}},
      {"fields n100; key packed 1@f0",
       {{"key.0.flag", 2},
        {"key.0.seg.0.flag", 2},
        {"base.options", 2},
        {"key.0.key_length", 104},
        {"key.0.max_length", 105},
        {"key.0.min_length", 5}}},
      // A prefix-packed numeric text loses its space packing.
      {"fields n10; key packed 7@f0s",
       {{"key.0.flag", 2},
        {"key.0.seg.0.flag", 2},
        {"key.0.max_length", 15},
        {"key.0.min_length", 5}}},
      {"fields n20 n4; key 1@f0s 4@f1d",
       {{"key.0.flag", 4},
        {"key.0.seg.0.flag", 1},
        {"key.0.seg.1.flag", 0x80},
        {"base.options", 2},
        {"key.0.key_length", 28},
        {"key.0.max_length", 29},
        {"key.0.min_length", 9},
        {"key.0.segments", 2},
        {"key.0.seg.2.length", 4},
        {"base.rows_per_key.0", 0}}},
      // Segments longer than 127 bytes lose every packing.
      {"fields n200; key 1@f0sp", {{"key.0.flag", 0}, {"key.0.seg.0.flag", 0}}},
      // The longest key that fits: 265 bytes and a 3-byte pointer, rounded
      // to 272.
      {"fields n300; key 2@0:265",
       {{"base.data_pointer_bytes", 3}, {"base.max_key_length", 272}, {"key.0.key_length", 268}}},
      {"fields n10 n10; key unique 1@f0; key 1@f1",
       {{"header.header_length", 668 + 2 * 16 + 2 * 6 + 2 * 4},
        {"base.keys", 2},
        {"state.key_root.1", kAllOnes},
        {"state.keys_in_use", 2},
        {"base.rows_per_key.1", 0},
        {"key.1.seg.0.start", 10}}},
  };
  create_and_check(cases);
}

TEST_F(Create, RecreatedIndexes) {
  const std::vector<Expectation> cases = {
      // An index re-created beside an existing data file keeps its row format.
      {"fields n10; index-only; options 0x8005; data-length 70000",
       {{"header.options", 0x8005},
        {"base.options", 0x8005},
        {"base.data_pointer_bytes", 3},
        {"base.max_data_file_length", 1 << 24},
        {"base.create_time", 0}}},
      {"fields n10; index-only; options 4; data-length 16777216", {{"base.data_pointer_bytes", 4}}},
      {"fields n10; index-only; options 4; data-length 65535",
       {{"base.data_pointer_bytes", 2}, {"base.max_data_file_length", 65536}}},
      // The unpacking variant: the header says compressed and re-created, the
      // base says what the rows are now.
      {"fields n10; index-only; options 0x4004",
       {{"header.options", 0x4004}, {"base.options", 0}, {"base.data_pointer_bytes", 4}}},
      // Options count only when the data file exists already.
      {"fields n10; options 0x8005", {{"header.options", 0}, {"base.options", 0}}},
  };
  create_and_check(cases);
}

TEST_F(Create, AdjustedDefinitionsGoBackToTheCaller) {
  wz_test::TableSpec spec =
      wz_test::parse_table_spec("fields n200 b2 e8 e8 e8 e8 e8 e8 e8 z1; key packed 1@f0s");
  ASSERT_EQ(wz_test::create_table(table(), spec), 0);
  EXPECT_EQ(spec.fields[1].length, 2);
  EXPECT_EQ(spec.fields[9].type, FT_NORMAL);
  EXPECT_EQ(spec.keys[0].flag, 0);
  EXPECT_EQ(spec.keys[0].segment_count, 1);
  EXPECT_EQ(spec.keys[0].seg[1].length, 4);
  EXPECT_EQ(spec.keys[0].key_length, 204);
}

// Definitions that no open would accept are refused before a file exists,
// and the caller's definitions stay as given.
TEST_F(Create, RefusedDefinitions) {
  std::string seventeen_keys = "fields n10";
  for (int k = 0; k < 17; k++) seventeen_keys += "; key 1@f0";
  std::string seventeen_segments = "fields n20; key";
  for (int s = 0; s < 17; s++) seventeen_segments += " 1@" + std::to_string(s) + ":1";
  std::string most_fields = "fields", too_many_fields = "fields";
  for (int f = 0; f < 16216; f++) most_fields += " n1";
  too_many_fields = most_fields + " n1";
  const std::vector<std::pair<std::string, int>> cases = {
      {seventeen_keys, 22},
      {seventeen_segments, 22},
      {"fields n10; key 1@5:6", 22},
      {"fields n8; key 4@0:4s", 22},
      {"fields n8; key 9@0:4s", 22},
      {"fields n8; key 15@0:4", 22},
      {"fields n8; key 4@0:3", 22},
      {"fields n8; key 6@0:7", 22},
      {too_many_fields, 22},
      {"fields n4", 22},
      {"fields n2 n2", 22},
      {"fields b0", 22},
      {"fields b5", 22},
      {"fields n300; key 2@0:266", 138},
  };
  for (const auto& [description, error] : cases) {
    SCOPED_TRACE(description.substr(0, 80));
    wz_test::TableSpec spec = wz_test::parse_table_spec(description);
    wz_test::TableSpec given = spec;
    wz_errno = 0;
    EXPECT_EQ(wz_test::create_table(table(), spec), -1);
    EXPECT_EQ(wz_errno, error);
    EXPECT_FALSE(exists(index_file()));
    EXPECT_FALSE(exists(data_file()));
    ASSERT_EQ(spec.keys.size(), given.keys.size());
    for (size_t k = 0; k < spec.keys.size(); k++) EXPECT_EQ(spec.keys[k].flag, given.keys[k].flag);
  }
  // Just inside the limits.
  create(most_fields);
  EXPECT_EQ(read_header_oracle(index_file())["header.header_length"], 65532);

  wz_test::TableSpec odd = wz_test::parse_table_spec("fields n10");
  odd.fields[0].type = 8;
  EXPECT_EQ(wz_test::create_table(dir_.file("odd"), odd), -1);
  EXPECT_EQ(wz_errno, 22);
}

TEST_F(Create, ExistingFilesAreNeverOverwritten) {
  create("fields n10; key unique 1@f0");
  std::string index = wz_test::read_file(index_file());
  wz_test::MessageLog log;
  EXPECT_EQ(wz_test::create_table(table(), "fields n20"), -1);
  EXPECT_EQ(wz_errno, EEXIST);
  EXPECT_EQ(wz_test::read_file(index_file()), index);
  EXPECT_TRUE(log.messages().empty());  // the engine prints nothing

  // A data file alone: the index made for it is removed again, the data
  // file is left as it was.
  std::string other = dir_.file("u");
  wz_test::write_file(other + ".ISD", "rows");
  EXPECT_EQ(wz_test::create_table(other, "fields n10"), -1);
  EXPECT_EQ(wz_errno, EEXIST);
  EXPECT_FALSE(exists(other + ".ISM"));
  EXPECT_EQ(wz_test::read_file(other + ".ISD"), "rows");
}

// Makes every close of descriptor fd in this process fail with EIO (the
// descriptor stays open), as a file system that reports a lost write only
// at the close does.  For a child process: it cannot be undone.
bool fail_closes_of(int fd) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A creation whose file cannot be closed (its last write may be lost)
// fails, and removes both files as any other failed creation does.
TEST_F(Create, AFileThatCannotBeClosedIsRemovedWithTheOther) {
  for (const bool data_fails : {false, true}) {
    SCOPED_TRACE(data_fails ? "the data file's close fails" : "the index file's close fails");
    const std::string name = dir_.file(data_fails ? "d" : "i");
    // Read before: nothing but the creation opens a descriptor once the
    // filter is set.
    wz_test::TableSpec spec = wz_test::parse_table_spec("fields n10; key unique 1@f0");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The two lowest free descriptors are the ones the creation gets:
      // the index file's, then the data file's.
      const int index_fd = open("/dev/null", O_RDONLY), data_fd = open("/dev/null", O_RDONLY);
      close(index_fd);
      close(data_fd);
      if (index_fd < 0 || data_fd < 0 || !fail_closes_of(data_fails ? data_fd : index_fd)) _exit(10);
      if (wz_test::create_table(name, spec) != -1) _exit(11);
      if (wz_errno != EIO) _exit(12);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no system call filter can be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the creation succeeded; 12: another error";
    EXPECT_FALSE(exists(name + ".ISM"));
    EXPECT_FALSE(exists(name + ".ISD"));
  }
}

TEST_F(Create, NamesThatDoNotFitAreRefused) {
  std::string name = dir_.file(std::string(300, 'n'));
  EXPECT_EQ(wz_test::create_table(name, "fields n10"), -1);
  EXPECT_EQ(wz_errno, ENAMETOOLONG);
  // The index keeps an extension the name has; the data file replaces it.
  std::string dotted = dir_.file("t.x");
  ASSERT_EQ(wz_test::create_table(dotted, "fields n10"), 0);
  EXPECT_TRUE(exists(dotted));
  EXPECT_TRUE(exists(dir_.file("t.ISD")));
}

}  // namespace
