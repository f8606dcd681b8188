/*
 * Models the index files of the tables: it makes keys from records, orders them, packs them into
 * tree pages, and reads such pages back to check them. A KeyLayout, taken from an open table's
 * share, steers each of these steps. On the way in, key_from_record gives expanded segments,
 * build_tree packs sorted keys into pages through store_key, and install_tree writes the pages and
 * then the header fields that make them reachable. On the way back, walk_tree decodes pages
 * through decode_key, and check_index_file adds the order of keys, the free chains and the tiling
 * of the file. Expanded segments are the common form between the two ways: space-packed values
 * carry a count byte, and prefixes are written out.
 */
#include "tests/support/key_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "charsets/wz_charset.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/support/isam_layout.h"
#include "tests/support/test_support.h"

namespace wz_test {

namespace {

// Key-page layout, from the format's description (the header's offsets:
// isam_layout.h).
constexpr uint32_t kPageGrid = 1024;
// Child pointers hold a page's position divided by this: the page at 3072 is stored as 6. Page
// positions must therefore be multiples of 512.
constexpr uint32_t kChildUnit = 512;
// Top bit of a page's two-byte header, set in pages with children; the other 15 bits are the used
// length. With 300 bytes used, a leaf begins with 0x012C and a node with 0x812C.
constexpr uint32_t kNodeBit = 0x8000;
// In a prefix-packed segment a first byte below this is the length of a whole value; from here up
// it tells how many bytes are shared with the previous key. 0x85 means 5 shared bytes, and 0x80
// alone repeats the whole value.
constexpr uint32_t kPrefixMark = 0x80;
// Bounds the recursion of walk_tree, which a long chain of distinct pages could otherwise drive as
// deep as the file has pages.
constexpr int kMaxDepth = 64;

enum SegmentType : uint8_t {
  kText = 1,
  kBinary = 2,
  kInt16 = 3,
  kInt32 = 4,
  kFloat = 5,
  kDouble = 6,
  kNumText = 7,
  kUint16 = 8,
  kUint32 = 9,
  kInt64 = 10,
  kUint64 = 11,
  kInt24 = 12,
  kUint24 = 13,
  kInt8 = 14,
};

// Takes bytes at any alignment and checks no bounds; the caller must know that width bytes are
// there.
uint64_t load(const unsigned char* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Moves the value's sign bit to bit 63 and shifts back arithmetically: 0xFF of width 1 becomes -1.
// The width must be 1 to 8, as 0 would shift by 64.
int64_t sign_extend(uint64_t v, unsigned width) {
  unsigned shift = 64 - 8 * width;
  return static_cast<int64_t>(v << shift) >> shift;
}

bool fixed_layout(const KeyLayout& layout) { return !layout.variable; }

// The segment's flag has effect in stored keys of variable layouts alone; in a fixed layout each
// segment takes its full length with no count byte.
bool packed(const KeyLayout& layout, const KeySegmentLayout& seg) {
  return !fixed_layout(layout) && seg.space_packed;
}

bool prefixed(const KeyLayout& layout, const KeySegmentLayout& seg) {
  return !fixed_layout(layout) && seg.prefix_packed;
}

// The values of the segments of an expanded key (space-packed ones without
// their count).
std::vector<std::string> split(const KeyLayout& layout, const std::string& segments) {
  // Goes by the segment's own flag, whatever the layout: with a space-packed segment and a 2-byte
  // one, 03 "abc" "xy" splits into "abc" and "xy". Starts are clamped to the size because substr
  // throws beyond it, so a key that is cut short gives short or empty values.
  std::vector<std::string> values;
  size_t at = 0;
  for (const KeySegmentLayout& seg : layout.segments) {
    if (seg.space_packed) {
      size_t n = at < segments.size() ? static_cast<unsigned char>(segments[at]) : 0;
      values.push_back(segments.substr(std::min(at + 1, segments.size()), n));
      at += 1 + n;
    } else {
      values.push_back(segments.substr(std::min(at, segments.size()), seg.length));
      at += seg.length;
    }
  }
  return values;
}

// Compares bytes as unsigned, so 0x80 sorts after "z" even where char is signed; of two values
// with a common beginning the shorter comes first.
int bytes_order(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char x = a[i], y = b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// For floating-point values a NaN compares equal to everything, since neither test holds.
template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Leaves out blanks wherever they stand and counts blank text as 0. std::stoll throws when no
// number begins the text or it does not fit 64 bits.
int64_t whole_number(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return digits.empty() ? 0 : std::stoll(digits);
}

// The type alone decides how many bytes are read, so both values must be that long.
int number_order(uint8_t type, const std::string& a, const std::string& b) {
  auto p = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  switch (type) {
    case kInt8:
      return order(sign_extend(load(p(a), 1), 1), sign_extend(load(p(b), 1), 1));
    case kInt16:
      return order(sign_extend(load(p(a), 2), 2), sign_extend(load(p(b), 2), 2));
    case kInt24:
      return order(sign_extend(load(p(a), 3), 3), sign_extend(load(p(b), 3), 3));
    case kInt32:
      return order(sign_extend(load(p(a), 4), 4), sign_extend(load(p(b), 4), 4));
    case kInt64:
      return order(static_cast<int64_t>(load(p(a), 8)), static_cast<int64_t>(load(p(b), 8)));
    case kUint16:
      return order(load(p(a), 2), load(p(b), 2));
    case kUint24:
      return order(load(p(a), 3), load(p(b), 3));
    case kUint32:
      return order(load(p(a), 4), load(p(b), 4));
    case kUint64:
      return order(load(p(a), 8), load(p(b), 8));
    // The bytes are put together as an integer first and then copied, which avoids a misaligned
    // read of a float.
    case kFloat: {
      float x, y;
      uint32_t bx = static_cast<uint32_t>(load(p(a), 4)), by = static_cast<uint32_t>(load(p(b), 4));
      memcpy(&x, &bx, 4);
      memcpy(&y, &by, 4);
      return order(x, y);
    }
    case kDouble: {
      double x, y;
      uint64_t bx = load(p(a), 8), by = load(p(b), 8);
      memcpy(&x, &bx, 8);
      memcpy(&y, &by, 8);
      return order(x, y);
    }
    default:
      throw std::logic_error("model_key_order: segment type " + std::to_string(type));
  }
}

// A cursor over a page whose end is the used length. A failed read leaves the position where it
// was, and at stays at or below end, which the unsigned subtraction in take relies on.
struct Reader {
  const unsigned char* page;
  size_t at;
  size_t end;
  bool take(size_t n, std::string* out) {
    if (end - at < n) return false;
    out->assign(reinterpret_cast<const char*>(page + at), n);
    at += n;
    return true;
  }
  bool byte(unsigned* b) {
    if (at >= end) return false;
    *b = page[at++];
    return true;
  }
};

// Decodes one stored key after `previous` (its segment values; empty for
// the page's first key).  False when it does not decode within the page.
bool decode_key(const KeyLayout& layout, Reader* r, std::vector<std::string>* previous,
                TreeKey* key, std::string* why) {
  std::vector<std::string> values;
  std::string expanded;
  for (size_t i = 0; i < layout.segments.size(); i++) {
    const KeySegmentLayout& seg = layout.segments[i];
    std::string v;
    unsigned b = 0;
    if (!packed(layout, seg) && !prefixed(layout, seg)) {
      // The comma expression stores the reason and then returns false; the error returns below and
      // in walk_tree use the same form.
      if (!r->take(seg.length, &v)) return *why = "segment past the used length", false;
    } else if (!prefixed(layout, seg)) {
      if (!r->byte(&b) || b > seg.length) return *why = "bad count", false;
      if (!r->take(b, &v)) return *why = "segment past the used length", false;
    } else {
      if (!r->byte(&b)) return *why = "segment past the used length", false;
      if (b < kPrefixMark) {
        // Without space packing a whole value has a single valid length, the segment's own,
        // although the byte is still stored.
        if (!packed(layout, seg) && b != seg.length) return *why = "bad whole length", false;
        if (b > seg.length || !r->take(b, &v)) return *why = "bad whole segment", false;
      } else {
        // The caller starts each page with no previous values, so a page can be decoded without
        // its neighbours.
        if (previous->empty()) return *why = "a page's first key refers to a previous one", false;
        const std::string& before = (*previous)[i];
        if (b == kPrefixMark) {
          v = before;
        } else {
          size_t m = b - kPrefixMark;
          unsigned c = 0;
          if (m > before.size()) return *why = "prefix longer than the previous key", false;
          // With space packing a second byte counts the bytes after the shared ones. Otherwise the
          // count follows from the length: 5 shared bytes in a segment of 20 leave 15 to read.
          if (packed(layout, seg)) {
            if (!r->byte(&c)) return *why = "segment past the used length", false;
            if (c > seg.length) c = 0;
          } else {
            c = seg.length - static_cast<unsigned>(m);
          }
          std::string rest;
          if (m + c > seg.length || !r->take(c, &rest)) return *why = "bad prefixed segment", false;
          v = before.substr(0, m) + rest;
        }
      }
    }
    // The count byte is put back in front of the full value, so that split can take the result
    // apart as it does a key from key_from_record.
    expanded += packed(layout, seg) ? std::string(1, static_cast<char>(v.size())) + v : v;
    values.push_back(v);
  }
  std::string pointer;
  if (!r->take(layout.data_pointer_bytes, &pointer))
    return *why = "data pointer past the page", false;
  // The key and the previous values change only once the whole entry has been decoded; a failure
  // leaves both as they were.
  key->segments = expanded;
  key->data_pointer = static_cast<uint32_t>(
      load(reinterpret_cast<const unsigned char*>(pointer.data()), layout.data_pointer_bytes));
  *previous = values;
  return true;
}

// Overwrites bytes in an existing file, since open is not asked to create one; an offset past the
// end extends it. A short write counts as a failure, and the file is closed before that is thrown.
void patch(const std::string& file, uint64_t offset, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (written != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + file);
}

}  // namespace

KeyLayout key_layout(const isam_share* share, uint32_t k) {
  const isam_keydef& keydef = share->keydefs[k];
  KeyLayout layout;
  for (uint32_t s = 0; s < keydef.segment_count; s++) {
    const isam_keyseg& seg = keydef.seg[s];
    layout.segments.push_back(
        {seg.type, seg.start, seg.length, (seg.flag & ISAM_SEG_SPACE_PACKED) != 0,
         (seg.flag & ISAM_SEG_PREFIX_PACKED) != 0, (seg.flag & ISAM_SEG_DESCENDING) != 0});
  }
  layout.variable = keydef.flag & (ISAM_KEY_PREFIX_PACKED | ISAM_KEY_SPACE_PACKED);
  layout.key_length = keydef.key_length;
  // The segment behind the last counted one is the end segment, whose length gives the width of
  // the data pointers.
  layout.data_pointer_bytes = keydef.seg[keydef.segment_count].length;
  layout.child_pointer_bytes = share->base.child_pointer_bytes;
  layout.block_length = keydef.block_length;
  layout.key_start = share->base.key_start;
  return layout;
}

// Copies the leading segments' raw bytes at full length: unlike key_from_record it strips no
// blanks, adds no count bytes and applies no collation. A count beyond the key's segments takes
// them all.
std::string search_value(const KeyLayout& layout, const std::string& record, size_t segments) {
  std::string value;
  for (size_t s = 0; s < layout.segments.size() && s < segments; s++)
    value.append(record, layout.segments[s].start, layout.segments[s].length);
  return value;
}

// Blanks are stripped before the collation image is made, and the count byte is written last, from
// the final length. In a space-packed text segment of 5, "ab" with three blanks gives a count of 2
// and two bytes; an all-blank value gives a count of 0 and nothing more.
std::string key_from_record(const KeyLayout& layout, const uchar* record) {
  const charset_descriptor* cs = default_charset_info;
  std::string out;
  for (const KeySegmentLayout& seg : layout.segments) {
    std::string v(reinterpret_cast<const char*>(record + seg.start), seg.length);
    if (seg.space_packed) {
      // Number text is padded in front, so "   42" loses its leading blanks; other types lose the
      // trailing ones.
      if (seg.type == kNumText) {
        v.erase(0, std::min(v.find_first_not_of(' '), v.size()));
      } else {
        size_t last = v.find_last_not_of(' ');
        v.resize(last == std::string::npos ? 0 : last + 1);
      }
    }
    // Replaces the text by its image under the default character set's collation, at the same
    // length, so that a plain byte comparison of keys follows the collation. Character sets with
    // this state flag keep their raw bytes here.
    if (seg.type == kText && !(cs->state & WZ_CS_STRNXFRM) && !v.empty()) {
      std::string image(v.size(), ' ');
      cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(image.data()),
                         static_cast<uint32_t>(v.size()), reinterpret_cast<const uchar*>(v.data()),
                         static_cast<uint32_t>(v.size()));
      v = image;
    }
    if (seg.space_packed) out += static_cast<char>(v.size());
    out += v;
  }
  return out;
}

// Compares two expanded keys segment by segment, and the first difference decides. Data pointers
// play no part, so equal keys of different rows give 0.
int model_key_order(const KeyLayout& layout, const std::string& a, const std::string& b) {
  std::vector<std::string> x = split(layout, a), y = split(layout, b);
  for (size_t i = 0; i < layout.segments.size(); i++) {
    const KeySegmentLayout& seg = layout.segments[i];
    int r;
    if (seg.type == kText || seg.type == kBinary) {
      r = bytes_order(x[i], y[i]);
    } else if (seg.type == kNumText) {
      int64_t u = whole_number(x[i]), v = whole_number(y[i]);
      // Direction is settled within this branch, whose continue passes by the general reversal
      // below.
      if (!seg.descending) {
        r = order(u, v);
      } else if (seg.space_packed || u >= 0 || v >= 0) {
        r = -order(u, v);
      } else {
        // Two negative numbers in a descending segment without space
        // packing: the shorter text first, then ascending.
        size_t lu = std::to_string(u).size(), lv = std::to_string(v).size();
        // Thus -5 comes before -12 as the shorter text, but -15 before -12 as the smaller number;
        // a plain reversal would put -12 before -15.
        r = lu != lv ? order(lu, lv) : order(u, v);
      }
      if (r) return r;
      continue;
    } else {
      r = number_order(seg.type, x[i], y[i]);
    }
    if (seg.descending) r = -r;
    if (r) return r;
  }
  return 0;
}

// Equal keys are ordered by ascending data pointer, even where segments are descending.
bool model_key_less(const KeyLayout& layout, const TreeKey& a, const TreeKey& b) {
  int r = model_key_order(layout, a.segments, b.segments);
  return r ? r < 0 : a.data_pointer < b.data_pointer;
}

// The counterpart of decode_key, without the data pointer. Pass no previous key for the first key
// of a page, which must be stored whole. With space and prefix packing, "smythe" after "smith"
// shares 2 bytes and becomes 0x82 0x04 "ythe".
std::string store_key(const KeyLayout& layout, const TreeKey& key, const TreeKey* previous) {
  std::vector<std::string> values = split(layout, key.segments);
  std::vector<std::string> before;
  if (previous) before = split(layout, previous->segments);
  std::string out;
  for (size_t i = 0; i < layout.segments.size(); i++) {
    const KeySegmentLayout& seg = layout.segments[i];
    const std::string& v = values[i];
    if (prefixed(layout, seg) && previous) {
      const std::string& p = before[i];
      size_t m = 0;
      while (m < v.size() && m < p.size() && v[m] == p[m]) m++;
      // A repeated value takes the single mark byte. An empty one is left out and is stored
      // further down as a count of 0.
      if (packed(layout, seg) && v == p && !v.empty()) {
        out += static_cast<char>(kPrefixMark);
        continue;
      }
      // With nothing shared the value is stored whole, because a mark with a length of 0 would
      // mean a repeat of the entire previous value.
      if (m > 0) {
        out += static_cast<char>(kPrefixMark + m);
        if (packed(layout, seg)) out += static_cast<char>(v.size() - m);
        out += v.substr(m);
        continue;
      }
    }
    if (packed(layout, seg))
      out += static_cast<char>(v.size());
    else if (prefixed(layout, seg))
      out += static_cast<char>(seg.length);
    out += v;
  }
  return out;
}

// Builds the tree from the leaves up. Each level fills its pages from left to right and sends the
// key between two pages up, so a key is stored once, in a leaf or in a node. Seven small keys at 3
// per page give leaves of keys 0 to 2 and 4 to 6, and a root holding key 3. The keys must come
// sorted, as their order is not checked.
BuiltTree build_tree(const KeyLayout& layout, const std::vector<TreeKey>& sorted,
                     uint32_t keys_per_page, uint64_t first_pos) {
  // A page of two keys can give one back when the last key of a level would otherwise go up with
  // no page to its right.
  if (keys_per_page < 2) throw std::invalid_argument("build_tree: fewer than 2 keys per page");
  BuiltTree tree;
  tree.end = first_pos;
  if (sorted.empty()) return tree;
  std::vector<TreeKey> keys = sorted;
  std::vector<uint32_t> children;  // pages of the level below; empty for leaves
  uint64_t pos = first_pos;
  const uint32_t dp = layout.data_pointer_bytes;
  for (;;) {
    tree.height++;
    const bool node = !children.empty();
    const uint32_t w = node ? layout.child_pointer_bytes : 0;
    auto child = [&](size_t i) { return le_bytes(children[i] / kChildUnit, w); };
    std::vector<TreeKey> up;
    std::vector<uint32_t> level;
    size_t n = keys.size(), i = 0;
    while (i < n) {
      // Keys [i, j) fill this page; key j, when there is one, goes up.
      size_t j = i, used = 2 + w;
      while (j < n && j - i < keys_per_page) {
        // The entry's size depends on the key before it on the same page. Each entry also takes a
        // data pointer and, in a node, the child that follows it.
        size_t entry = store_key(layout, keys[j], j > i ? &keys[j - 1] : nullptr).size() + dp + w;
        if (used + entry > layout.block_length) break;
        used += entry;
        j++;
      }
      if (j == i) throw std::invalid_argument("build_tree: a key does not fit a page");
      // The key going up needs a page after it.
      if (n - j == 1 && j - i >= 2) j--;
      std::string bytes;
      // A node has one child more than keys. Indexes into children stay in step across pages: keys
      // 0 to 2 take children 0 to 3, key 3 goes up, and the next page begins with child 4.
      if (node) bytes += child(i);
      for (size_t t = i; t < j; t++) {
        bytes += store_key(layout, keys[t], t > i ? &keys[t - 1] : nullptr) +
                 le_bytes(keys[t].data_pointer, dp);
        if (node) bytes += child(t + 1);
      }
      // The used length counts its own two bytes; the rest of the block is filled with zeros.
      std::string page = le_bytes((bytes.size() + 2) | (node ? kNodeBit : 0), 2) + bytes;
      page.resize(layout.block_length, '\0');
      tree.pages.push_back({pos, page});
      level.push_back(static_cast<uint32_t>(pos));
      pos += layout.block_length;
      if (j < n) up.push_back(keys[j]);
      i = j + 1;
    }
    // A level of one page is the root and sends no key up. Otherwise its pages become the children
    // of the next level.
    if (level.size() == 1) {
      tree.root = level[0];
      break;
    }
    keys = up;
    children = level;
  }
  tree.end = pos;
  return tree;
}

// Patches the root's slot in the header's state; k must be below 16, the number of slots there.
void set_key_root(const std::string& index_file, uint32_t k, uint32_t root) {
  patch(index_file, isam_layout::kStateKeyRoots + 4 * k, le_bytes(root, 4));
}

// Changes the length recorded in the header, not the size of the file itself.
void set_key_file_length(const std::string& index_file, uint32_t length) {
  patch(index_file, isam_layout::kStateKeyFileLength, le_bytes(length, 4));
}

// Writes the pages first and the root last, so a failure on the way throws with the index still at
// its former root. The pages overwrite whatever lies at their positions, which the first_pos given
// to build_tree decides.
void install_tree(const std::string& index_file, uint32_t k, const BuiltTree& tree) {
  for (const TreePage& page : tree.pages) patch(index_file, page.pos, page.bytes);
  std::string state(isam_layout::kStateKeyRoots, '\0');
  int fd = ::open(index_file.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : ::pread(fd, state.data(), state.size(), 0);
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(state.size()))
    throw std::runtime_error("cannot read " + index_file);
  uint64_t length =
      load(reinterpret_cast<const unsigned char*>(state.data()) + isam_layout::kStateKeyFileLength, 4);
  // The recorded length can grow but not shrink: a tree ending at 6144 in a file of 8192 leaves it
  // at 8192, as other indexes' pages may lie behind.
  set_key_file_length(index_file, static_cast<uint32_t>(std::max(length, tree.end)));
  set_key_root(index_file, k, tree.root);
}

// Visits the pages depth first and gathers the keys in tree order, without comparing them. It
// stops at the first error, and the pages and keys met until then stay in the result. A root of
// ISAM_NO_LINK is an empty tree, not an error.
TreeWalk walk_tree(const KeyLayout& layout, const std::string& index_image, uint32_t root,
                   uint64_t key_file_length) {
  TreeWalk walk;
  if (root == ISAM_NO_LINK) return walk;
  std::set<uint64_t> seen;
  int leaf_depth = -1;
  const auto* image = reinterpret_cast<const unsigned char*>(index_image.data());
  std::function<bool(uint64_t, int)> visit = [&](uint64_t pos, int depth) -> bool {
    std::string at = "page " + std::to_string(pos) + ": ";
    if (depth >= kMaxDepth) return walk.error = at + "deeper than 64 levels", false;
    // The page must fit both the recorded length and the bytes at hand; the second test is what
    // lets the page be read below.
    if (pos < layout.key_start || (pos - layout.key_start) % kPageGrid != 0 ||
        pos + layout.block_length > key_file_length ||
        pos + layout.block_length > index_image.size())
      return walk.error = at + "off the grid or past the file", false;
    // Stops circles of child pointers, and also pages shared by two parents.
    if (!seen.insert(pos).second) return walk.error = at + "reached twice", false;
    walk.pages.push_back(pos);
    const unsigned char* page = image + pos;
    uint32_t header = static_cast<uint32_t>(load(page, 2));
    uint32_t used = header & ~kNodeBit;
    bool node = header & kNodeBit;
    // The upper bound keeps the reader, which ends at the used length, within this page.
    if (used <= 2 || used > layout.block_length) return walk.error = at + "bad used length", false;
    uint32_t w = node ? layout.child_pointer_bytes : 0;
    Reader r{page, 2, used};
    std::string pointer;
    auto descend = [&]() {
      if (!r.take(w, &pointer)) return walk.error = at + "child past the used length", false;
      uint64_t child = load(reinterpret_cast<const unsigned char*>(pointer.data()), w) * kChildUnit;
      return visit(child, depth + 1);
    };
    if (node && !descend()) return false;
    // Belongs to this page's visit, so walking a child between two keys does not disturb the key
    // that the next prefix refers to.
    std::vector<std::string> previous;
    size_t count = 0;
    while (r.at < used) {
      TreeKey key;
      std::string why;
      if (!decode_key(layout, &r, &previous, &key, &why)) return walk.error = at + why, false;
      walk.keys.push_back(key);
      count++;
      if (node && !descend()) return false;
    }
    // A node holding just its first child passes the length test and is caught here.
    if (count == 0) return walk.error = at + "no keys", false;
    // The first leaf sets the depth that all others must share; the height counts levels, so a
    // lone root leaf gives 1.
    if (!node) {
      if (leaf_depth >= 0 && leaf_depth != depth)
        return walk.error = at + "leaves at two depths", false;
      leaf_depth = depth;
      walk.height = depth + 1;
    }
    return true;
  };
  visit(root, 0);
  return walk;
}

// Lets each index claim the pages of its tree and its free chain, then requires the claimed pages
// to tile the file from key_start to key_file_length. Returns at the first error. Roots and
// free_heads need an entry for each layout.
IndexFileCheck check_index_file(const std::vector<KeyLayout>& layouts,
                                const std::string& index_image,
                                const std::vector<uint32_t>& roots,
                                const std::vector<uint32_t>& free_heads,
                                uint64_t key_file_length) {
  IndexFileCheck check;
  if (layouts.empty()) return check;
  const uint64_t key_start = layouts[0].key_start;
  // Shared by all indexes, so a page claimed by two of them is found; being sorted by position, it
  // also serves the tiling test at the end.
  std::map<uint64_t, uint32_t> taken;  // page position -> its length
  auto take = [&](uint64_t pos, uint32_t length, const std::string& what) {
    if (!taken.emplace(pos, length).second) {
      check.error = what + ": page " + std::to_string(pos) + " reached twice";
      return false;
    }
    return true;
  };
  const auto* image = reinterpret_cast<const unsigned char*>(index_image.data());
  for (size_t k = 0; k < layouts.size(); k++) {
    const KeyLayout& layout = layouts[k];
    const std::string index = "index " + std::to_string(k);
    check.trees.push_back(walk_tree(layout, index_image, roots[k], key_file_length));
    const TreeWalk& walk = check.trees.back();
    if (!walk.error.empty()) return check.error = index + ": " + walk.error, check;
    for (uint64_t pos : walk.pages)
      if (!take(pos, layout.block_length, index)) return check;
    for (size_t i = 1; i < walk.keys.size(); i++) {
      // Equal neighbours pass, since an index may hold duplicates; the order of their data
      // pointers is not compared.
      if (model_key_order(layout, walk.keys[i - 1].segments, walk.keys[i].segments) > 0)
        return check.error = index + ": key " + std::to_string(i) + " out of order", check;
    }
    check.free_pages.emplace_back();
    for (uint32_t link = free_heads[k]; link != ISAM_NO_LINK;) {
      if (link < key_start || (link - key_start) % kPageGrid != 0 ||
          uint64_t{link} + layout.block_length > key_file_length ||
          uint64_t{link} + 4 > index_image.size())
        return check.error = index + ": free page " + std::to_string(link) + " off the grid",
               check;
      if (!take(link, layout.block_length, index + " free chain")) return check;
      check.free_pages.back().push_back(link);
      // A free page begins with the position of the next one, in bytes and not in child units. A
      // circular chain ends when take refuses a page for the second time.
      link = static_cast<uint32_t>(load(image + link, 4));
    }
  }
  uint64_t expected = key_start;
  for (const auto& [pos, length] : taken) {
    // With pages of 1024 bytes at 2048 and 4096, 3072 is expected and the gap is reported.
    // Overlaps fail here too: a page of 2048 bytes at 2048 followed by one at 3072 does not meet
    // the expected 4096.
    if (pos != expected)
      return check.error = "pages " + std::to_string(expected) + " .. " + std::to_string(pos) +
                           " are neither in a tree nor free",
             check;
    expected = pos + length;
  }
  if (expected != key_file_length)
    check.error = "pages end at " + std::to_string(expected) + ", the file's keys at " +
                  std::to_string(key_file_length);
  return check;
}

}  // namespace wz_test
