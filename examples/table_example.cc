// table_example: the engine's public operations end to end.  Creates the
// table "example" (example.ISM and example.ISD) in the folder given, or in
// the current one, with a unique index on an i32 id; writes a few rows
// under one write lock; reads one back by its id and checks it; closes.
// Prints each step; exit status 0, or 1 with the failed step and wz_errno
// on standard error (the table's files must not exist yet).
//
//   table_example [<folder>]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/nisam.h"
#include "runtime/wz_sys.h"

namespace {

// The record: the id, a little-endian i32 (as the key segment type reads
// it), then the name, space-padded; trailing spaces are not stored, which
// makes the rows dynamic.
constexpr uint16_t kIdLength = 4;
constexpr uint16_t kNameLength = 20;
constexpr size_t kRecordLength = kIdLength + kNameLength;
using record = uchar[kRecordLength];

struct row {
  int32_t id;
  const char* name;
};
constexpr row kRows[] = {{1, "alder"}, {2, "birch"}, {3, "rowan"}, {4, "hazel"}, {5, "linden"}};
constexpr int32_t kWanted = 3;

void put_id(uchar* to, int32_t id) {
  const uint32_t v = static_cast<uint32_t>(id);
  for (int i = 0; i < kIdLength; i++) to[i] = static_cast<uchar>(v >> (8 * i));
}

int32_t get_id(const uchar* from) {
  uint32_t v = 0;
  for (int i = 0; i < kIdLength; i++) v |= static_cast<uint32_t>(from[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

void make_record(const row& r, record out) {
  put_id(out, r.id);
  std::memset(out + kIdLength, ' ', kNameLength);
  std::memcpy(out + kIdLength, r.name, std::min(std::strlen(r.name), size_t{kNameLength}));
}

std::string_view name_of(const record rec) {
  std::string_view name(reinterpret_cast<const char*>(rec + kIdLength), kNameLength);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

int fail(const char* what) {
  fprintf(stderr, "table_example: %s failed (error %d)\n", what, wz_errno);
  return 1;
}

// The definitions nisam_create takes: the fields (ended by FT_END) and one
// unique index of one segment (ended by ISAM_KT_END).  nisam_create fills
// in the lengths it derives.
int create_table(const char* name) {
  isam_recinfo fields[3] = {};
  fields[0].type = FT_NORMAL;
  fields[0].length = kIdLength;
  fields[1].type = FT_END_SPACE;
  fields[1].length = kNameLength;
  fields[2].type = FT_END;
  isam_keydef key = {};
  key.flag = ISAM_KEY_UNIQUE;
  key.seg[0] = isam_keyseg{ISAM_KT_INT32, 0, 0, kIdLength};
  key.seg[1] = isam_keyseg{ISAM_KT_END, 0, 0, 0};
  return nisam_create(name, 1, &key, fields, 0, 0, 0, 0, 0);
}

int run(const std::string& table) {
  if (create_table(table.c_str())) return fail("creating the table");
  printf("created %s: a unique index on an i32 id, and a name of up to %u bytes\n",
         table.c_str(), unsigned{kNameLength});

  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) return fail("opening the table");

  // One write lock for the batch: the index pages and the table's state
  // are written once, at the unlock, rather than after every row.
  int status = 0;
  if (nisam_lock_database(info, ISAM_LOCK_WRITE)) status = fail("locking the table");
  size_t written = 0;
  for (const row& r : kRows) {
    if (status) break;
    record rec;
    make_record(r, rec);
    if (nisam_write(info, rec))
      status = fail("writing a row");
    else
      written++;
  }
  if (nisam_lock_database(info, ISAM_LOCK_NONE) && !status) status = fail("unlocking the table");
  if (!status) printf("wrote %zu rows\n", written);

  if (!status) {
    // The search key is the index's segments back to back, as in a row.
    uchar key[kIdLength];
    put_id(key, kWanted);
    record rec;
    if (nisam_rkey(info, rec, 0, key, kIdLength, ISAM_RKEY_EQUAL)) {
      status = fail("reading by key");
    } else if (get_id(rec) != kWanted || name_of(rec) != kRows[kWanted - 1].name) {
      fprintf(stderr, "table_example: id %d read back as id %d, '%.*s'\n", kWanted, get_id(rec),
              static_cast<int>(name_of(rec).size()), name_of(rec).data());
      status = 1;
    } else {
      printf("read by key %d: '%.*s'\n", kWanted, static_cast<int>(name_of(rec).size()),
             name_of(rec).data());
    }
  }

  if (nisam_close(info) && !status) status = fail("closing the table");
  if (!status) printf("closed %s\n", table.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: table_example [<folder>]\n");
    return 1;
  }
  // The runtime comes first: every engine call reports through it.
  if (wz_init()) return 1;
  wz_progname = "table_example";
  const std::string folder = argc == 2 ? argv[1] : ".";
  int status = run(folder + "/example");
  wz_end(0);
  return status;
}
