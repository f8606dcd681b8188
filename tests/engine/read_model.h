// Reads by key as a model: which key of an index a read in each mode
// finds, for a whole value or a leading part of it, worked out from the
// index's keys in index order (as KeyModel::in_order gives them) and the
// model's order of keys (tests/support/key_tree.h), knowing nothing of
// the engine's search.
//
// A leading part covers whole segments, then possibly the first bytes of
// one more.  Whole segments compare by the model's order; in the segment
// the part ends inside, a binary or text segment compares the covered
// bytes of its key image (a text's sort bytes), a space-packed one the
// covered part of the stored value with its trailing spaces dropped
// against the value's (a proper prefix first); a descending segment the
// other way round.  Keys that compare equal on the part all count as
// equal, and are one run of the index.
//
// Used by: tests/engine/engine_model_pack_test.cc, tests/engine/engine_model.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/nisam.h"
#include "tests/support/key_tree.h"

namespace engine_test {

class ReadModel {
 public:
  ReadModel(const wz_test::KeyLayout* layout, std::vector<wz_test::TreeKey> order)
      : layout_(layout), order_(std::move(order)) {}

  const std::vector<wz_test::TreeKey>& order() const { return order_; }

  // The place in index order of the key that a read in `mode` finds with
  // the first `length` bytes of the record's segments (0: all of them),
  // or -1 when it finds none.
  int64_t expected(const std::string& record, uint32_t length, int mode) const {
    return find(*layout_, order_, record, length, mode);
  }

  // The same for any keys of an index in index order.  Keys equal on a
  // leading part are one run of the index (a cut never reorders two
  // keys), so the run and its neighbours are found by halving.
  static int64_t find(const wz_test::KeyLayout& layout, const std::vector<wz_test::TreeKey>& order,
                      const std::string& record, uint32_t length, int mode) {
    const Probe probe = probe_of(layout, record, length);
    auto o = [&](const wz_test::TreeKey& key) { return order_of(layout, key.segments, probe); };
    const auto from = std::partition_point(order.begin(), order.end(),
                                           [&](const auto& key) { return o(key) < 0; });
    const auto to =
        std::partition_point(from, order.end(), [&](const auto& key) { return o(key) == 0; });
    const int64_t first_equal = from == to ? -1 : from - order.begin();
    const int64_t last_equal = from == to ? -1 : (to - order.begin()) - 1;
    const int64_t last_smaller = (from - order.begin()) - 1;
    const int64_t first_greater = to == order.end() ? -1 : to - order.begin();
    switch (mode) {
      case ISAM_RKEY_EQUAL:
      case ISAM_RKEY_LEADING_PART:
        return first_equal;
      case ISAM_RKEY_EQUAL_OR_GREATER:
        return first_equal >= 0 ? first_equal : first_greater;
      case ISAM_RKEY_EQUAL_OR_SMALLER:
        return first_equal >= 0 ? first_equal : last_smaller;
      case ISAM_RKEY_GREATER:
        return first_greater;
      case ISAM_RKEY_SMALLER:
        return last_smaller;
      case ISAM_RKEY_LAST_EQUAL:
        return last_equal;
      default:  // ISAM_RKEY_LAST_EQUAL_OR_SMALLER
        return last_equal >= 0 ? last_equal : last_smaller;
    }
  }

  // The lengths of leading parts worth a read: whole segments before the
  // last, and every length inside a text or binary segment.
  // (A cut number or numeric text is not a value.)
  std::vector<uint32_t> leading_parts() const { return leading_parts(*layout_); }
  static std::vector<uint32_t> leading_parts(const wz_test::KeyLayout& layout) {
    std::vector<uint32_t> lengths;
    uint32_t before = 0;
    const std::vector<wz_test::KeySegmentLayout>& segs = layout.segments;
    for (size_t i = 0; i < segs.size(); i++) {
      const wz_test::KeySegmentLayout& seg = segs[i];
      if (seg.type == ISAM_KT_TEXT || seg.type == ISAM_KT_BINARY)
        for (uint32_t n = 1; n < seg.length; n++) lengths.push_back(before + n);
      before += seg.length;
      if (i + 1 < segs.size()) lengths.push_back(before);
    }
    return lengths;
  }

 private:
  // A search value: its key image split by segments, and the part of the
  // segment the length ends inside (the first bytes of the segment's key
  // image, or the image of a space-packed text's covered bytes without
  // trailing spaces).
  struct Probe {
    std::string key;
    std::vector<std::string> segments;
    std::string cut;
    uint32_t length = 0;
  };

  static std::string key_of(const wz_test::KeyLayout& layout, const std::string& record) {
    return wz_test::key_from_record(layout, reinterpret_cast<const uchar*>(record.data()));
  }

  // An expanded key's segments (a space-packed one with its count).
  static std::vector<std::string> segments_of(const wz_test::KeyLayout& layout,
                                              const std::string& key) {
    std::vector<std::string> out;
    size_t at = 0;
    for (const wz_test::KeySegmentLayout& seg : layout.segments) {
      size_t n = seg.space_packed ? 1 + static_cast<unsigned char>(key[at]) : seg.length;
      out.push_back(key.substr(at, n));
      at += n;
    }
    return out;
  }

  static Probe probe_of(const wz_test::KeyLayout& layout, const std::string& record,
                        uint32_t length) {
    Probe probe{key_of(layout, record), {}, {}, length};
    probe.segments = segments_of(layout, probe.key);
    uint32_t before = 0;
    for (size_t i = 0; i < layout.segments.size(); i++) {
      const wz_test::KeySegmentLayout& seg = layout.segments[i];
      if (length > before && length < before + seg.length) {
        const uint32_t n = length - before;
        if (seg.space_packed) {
          std::string part = record;
          part.replace(seg.start + n, seg.length - n, seg.length - n, ' ');
          probe.cut = segments_of(layout, key_of(layout, part))[i].substr(1);
        } else {
          // The key image's first bytes: a text's are its sort bytes.
          probe.cut = probe.segments[i].substr(0, n);
        }
      }
      before += seg.length;
    }
    return probe;
  }

  // Unsigned bytes, a proper prefix first.
  static int bytes_order(const std::string& a, const std::string& b) {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }

  static int order_of(const wz_test::KeyLayout& layout, const std::string& stored,
                      const Probe& probe) {
    if (probe.length == 0) return wz_test::model_key_order(layout, stored, probe.key);
    const std::vector<std::string> a = segments_of(layout, stored);
    int64_t remaining = probe.length;
    for (size_t i = 0; i < layout.segments.size() && remaining > 0; i++) {
      const wz_test::KeySegmentLayout& seg = layout.segments[i];
      int o;
      if (remaining >= seg.length) {
        wz_test::KeyLayout one = layout;
        one.segments = {seg};
        o = wz_test::model_key_order(one, a[i], probe.segments[i]);
      } else {
        std::string mine = a[i].substr(seg.space_packed ? 1 : 0, remaining);
        while (seg.space_packed && !mine.empty() && mine.back() == ' ') mine.pop_back();
        o = bytes_order(mine, probe.cut);
        if (seg.descending) o = -o;
      }
      if (o) return o;
      remaining -= seg.length;
    }
    return 0;
  }

  const wz_test::KeyLayout* layout_;
  std::vector<wz_test::TreeKey> order_;
};

}  // namespace engine_test
