// Damaged indexes: walks in key order over pages whose keys are out of
// order end with an error number instead of going round.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_internal.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/key_tree.h"

namespace {

const auto* const kRuntime =
    ::testing::AddGlobalTestEnvironment(new engine_test::RuntimeEnvironment);

const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// The smallest trees that sent key-order walks round for ever: one page
// whose keys are out of order.  Walking on from the page's last key
// searches for the key after it and finds an earlier one of the same page
// again; each key of a walk must lie beyond the one before it, so the walk
// ends with 126 instead.
class KeyWalks : public engine_test::EngineTest {};

TEST_F(KeyWalks, KeysOutOfOrderEndTheWalk) {
  struct Case {
    const char* what;
    uint32_t k;
    std::vector<uint32_t> order;  // the keys in page order: ids, or the texts' letters
  };
  const Case cases[] = {
      {"fixed keys, a smaller key last", 0, {10, 20, 5}},
      {"fixed keys, a bigger key first", 0, {20, 5, 10}},
      {"packed keys, a smaller key last", 1, {1, 2, 0}},
      {"packed keys, a bigger key first", 1, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    create("fields n4 n8; key unique 9@f0; key 1@f1s");
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    const wz_test::KeyLayout layout = wz_test::key_layout(info->share, c.k);
    ASSERT_EQ(nisam_close(info), 0);
    std::vector<wz_test::TreeKey> keys;
    for (uint32_t v : c.order) {
      std::string rec(12, ' ');
      engine_test::put_le(&rec, 0, 4, c.k == 0 ? v : 1);
      if (c.k == 1) rec.replace(4, 2, 2, static_cast<char>('a' + v));
      keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                      static_cast<uint32_t>(keys.size())});
    }
    wz_test::install_tree(index_file(), c.k,
                          wz_test::build_tree(layout, keys, 1000, layout.key_start));
    info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    isam_keydef* keydef = &info->share->keydefs[c.k];
    const wz_off_t root = info->share->state.key_root[c.k];
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forwards" : "backwards");
      int result = forward ? _nisam_search_first(info, keydef, root)
                           : _nisam_search_last(info, keydef, root);
      int steps = 0;
      while (result == 0 && ++steps < 100) {
        wz_errno = 0;
        result = _nisam_search_next(info, keydef, info->last_key,
                                    forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
      }
      EXPECT_LT(steps, 100) << "the walk goes round";
      EXPECT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(info->last_pos, ISAM_NO_POS);
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
}

// A NaN compares after every number on either side, and insertion puts it
// before them: walks over such a sound page still give every key.
TEST_F(KeyWalks, ANaNKeyDoesNotStopAWalk) {
  create("fields n4 n4; key 5@f0");
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  const wz_test::KeyLayout layout = wz_test::key_layout(info->share, 0);
  ASSERT_EQ(nisam_close(info), 0);
  std::vector<wz_test::TreeKey> keys;
  for (float v : {std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f}) {
    std::string rec(8, 'x');
    memcpy(rec.data(), &v, sizeof v);
    keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                    static_cast<uint32_t>(keys.size())});
  }
  wz_test::install_tree(index_file(), 0, wz_test::build_tree(layout, keys, 1000, layout.key_start));
  info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  isam_keydef* keydef = &info->share->keydefs[0];
  const wz_off_t root = info->share->state.key_root[0];
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwards" : "backwards");
    std::vector<wz_off_t> rows;
    int result = forward ? _nisam_search_first(info, keydef, root)
                         : _nisam_search_last(info, keydef, root);
    while (result == 0 && rows.size() < 10) {
      rows.push_back(info->last_pos / 8);
      result = _nisam_search_next(info, keydef, info->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
    }
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    const std::vector<wz_off_t> want =
        forward ? std::vector<wz_off_t>{0, 1, 2} : std::vector<wz_off_t>{2, 1, 0};
    EXPECT_EQ(rows, want);
  }
  ASSERT_EQ(nisam_close(info), 0);
}

}  // namespace
