// Reads by key as a model: which key of an index a read in each mode
// finds, for a whole value or a leading part of it, worked out from the
// index's keys in index order (as KeyModel::in_order gives them) and the
// model's order of keys (tests/support/key_tree.h), knowing nothing of
// the engine's search.
//
// A leading part covers whole segments, then possibly the first bytes of
// one more.  Whole segments compare by the model's order; in the segment
// the part ends inside, a binary segment compares the covered bytes, a
// space-packed text the covered part of the stored value with its
// trailing spaces dropped against the value's (a proper prefix first); a
// descending segment the other way round.  Keys that compare equal on the
// part all count as equal.
//
// Used by: tests/engine/engine_model_pack_test.cc.
#pragma once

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
    const Probe probe = probe_of(record, length);
    int64_t first_equal = -1, last_equal = -1, first_greater = -1, last_smaller = -1;
    for (size_t i = 0; i < order_.size(); i++) {
      const int o = order_of(order_[i].segments, probe);
      const auto at = static_cast<int64_t>(i);
      if (o < 0) last_smaller = at;
      if (o == 0 && first_equal < 0) first_equal = at;
      if (o == 0) last_equal = at;
      if (o > 0 && first_greater < 0) first_greater = at;
    }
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
  // last, and every length inside a binary or space-packed text segment.
  // (A cut number or numeric text is not a value.)
  std::vector<uint32_t> leading_parts() const {
    std::vector<uint32_t> lengths;
    uint32_t before = 0;
    const std::vector<wz_test::KeySegmentLayout>& segs = layout_->segments;
    for (size_t i = 0; i < segs.size(); i++) {
      const wz_test::KeySegmentLayout& seg = segs[i];
      const bool cut = (seg.type == 2 && !seg.space_packed) ||
                       ((seg.type == 1 || seg.type == 2) && seg.space_packed);
      if (cut)
        for (uint32_t n = 1; n < seg.length; n++) lengths.push_back(before + n);
      before += seg.length;
      if (i + 1 < segs.size()) lengths.push_back(before);
    }
    return lengths;
  }

 private:
  // A search value: its key image split by segments, and the part of the
  // segment the length ends inside (covered bytes of a binary segment, or
  // the image of a space-packed text's covered bytes without trailing
  // spaces).
  struct Probe {
    std::string key;
    std::vector<std::string> segments;
    std::string cut;
    uint32_t length = 0;
  };

  std::string key_of(const std::string& record) const {
    return wz_test::key_from_record(*layout_, reinterpret_cast<const uchar*>(record.data()));
  }

  // An expanded key's segments (a space-packed one with its count).
  std::vector<std::string> segments_of(const std::string& key) const {
    std::vector<std::string> out;
    size_t at = 0;
    for (const wz_test::KeySegmentLayout& seg : layout_->segments) {
      size_t n = seg.space_packed ? 1 + static_cast<unsigned char>(key[at]) : seg.length;
      out.push_back(key.substr(at, n));
      at += n;
    }
    return out;
  }

  Probe probe_of(const std::string& record, uint32_t length) const {
    Probe probe{key_of(record), {}, {}, length};
    probe.segments = segments_of(probe.key);
    uint32_t before = 0;
    for (size_t i = 0; i < layout_->segments.size(); i++) {
      const wz_test::KeySegmentLayout& seg = layout_->segments[i];
      if (length > before && length < before + seg.length) {
        const uint32_t n = length - before;
        if (seg.space_packed) {
          std::string part = record;
          part.replace(seg.start + n, seg.length - n, seg.length - n, ' ');
          probe.cut = segments_of(key_of(part))[i].substr(1);
        } else {
          probe.cut = record.substr(seg.start, n);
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

  int order_of(const std::string& stored, const Probe& probe) const {
    if (probe.length == 0) return wz_test::model_key_order(*layout_, stored, probe.key);
    const std::vector<std::string> a = segments_of(stored);
    int64_t remaining = probe.length;
    for (size_t i = 0; i < layout_->segments.size() && remaining > 0; i++) {
      const wz_test::KeySegmentLayout& seg = layout_->segments[i];
      int o;
      if (remaining >= seg.length) {
        wz_test::KeyLayout one = *layout_;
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
