// The independent walker of dynamic-row data files (layout in
// tests/support/dyn_walker.h).
#include "tests/support/dyn_walker.h"

#include <set>
#include <sstream>

namespace wz_test {

namespace {

// Reads a little-endian number of width bytes, folding in the highest byte first: the bytes 34 12
// give 0x1234. It does no bounds check of its own, so callers compare at + width with the image
// size before calling.
uint64_t le(const std::string& image, uint64_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(image[at + i]);
  return v;
}

std::string where(uint64_t pos) {
  std::ostringstream out;
  out << "block at " << pos << ": ";
  return out.str();
}

// Decodes the block at pos; false when it runs off the image.
bool decode(const std::string& image, uint64_t pos, DynBlock* b) {
  const uint64_t size = image.size();
  if (pos + 1 > size) return false;
  b->pos = pos;
  b->type = static_cast<unsigned char>(image[pos]);
  b->next = 0xFFFFFFFF;
  b->row_length = 0;
  if (b->type == 0) {
    if (pos + 8 > size) return false;
    b->length = le(image, pos + 1, 3);
    b->next = le(image, pos + 4, 4);
    b->data_length = 0;
    // A deleted block's length includes its own 8 header bytes, so a smaller one is refused. This
    // also keeps the walk moving, since it advances by this length.
    return b->length >= 8 && pos + b->length <= size;
  }
  if (b->type > 16) return false;
  const bool first = b->type <= 8;
  const int kind = (b->type - 1) % 4;
  // Type 7 begins a row, with kind 2 (rest with zeros) and 3-byte lengths; type 12 continues one,
  // with kind 3 (linked) and 2-byte lengths.
  const unsigned w = ((b->type - 1) / 4) % 2 ? 3 : 2;
  uint64_t header, block;
  uint64_t at = pos + 1;
  switch (kind) {
    case 0:
    case 1:
      if (at + w > size) return false;
      b->data_length = le(image, at, w);
      // The spare byte of kind 1 counts for the block's length but not for its data.
      block = b->data_length + (kind == 1 ? 1 : 0);
      header = 1 + w;
      break;
    case 2:
      if (at + 2 * w > size) return false;
      b->data_length = le(image, at, w);
      block = le(image, at + w, w);
      header = 1 + 2 * w;
      break;
    default:
      // A first block stores the row length ahead of the data length. Stepping over it lets the
      // reads below serve both cases; with 2-byte lengths the header is 9 bytes in a first block
      // and 7 in a continuation.
      if (first) {
        if (at + w > size) return false;
        b->row_length = le(image, at, w);
        at += w;
      }
      if (at + w + 4 > size) return false;
      b->data_length = le(image, at, w);
      b->next = le(image, at + w, 4);
      block = b->data_length;
      header = (first ? 1 + 2 * w : 1 + w) + 4;
      break;
  }
  // An unlinked first block holds its whole row, so its data length is also the row length.
  if (first && kind != 3) b->row_length = b->data_length;
  b->header = header;
  b->length = header + block;
  return b->data_length <= block && pos + b->length <= size;
}

}  // namespace

// Gathers problems and goes on, except at a block that cannot be decoded: without its length the
// start of the next is unknown, so the walk returns with no chain and no rows.
DynWalk walk_dynamic_file(const std::string& image, const DynCounters& counters) {
  DynWalk walk;
  auto problem = [&](const std::string& text) { walk.problems.push_back(text); };
  if (image.size() != counters.data_file_length)
    problem("file is " + std::to_string(image.size()) + " bytes, state says " +
            std::to_string(counters.data_file_length));

  std::map<uint64_t, DynBlock> by_pos;
  uint64_t pos = 0, deleted = 0, empty = 0;
  while (pos < image.size()) {
    DynBlock b;
    if (!decode(image, pos, &b)) {
      problem(where(pos) + "cannot be decoded");
      return walk;
    }
    walk.blocks.push_back(b);
    by_pos[pos] = b;
    if (b.type == 0) {
      deleted++;
      empty += b.length;
    }
    pos += b.length;
  }
  if (deleted != counters.deleted) problem("deleted blocks " + std::to_string(deleted));
  if (empty != counters.empty_bytes) problem("empty bytes " + std::to_string(empty));

  // The delete chain: exactly the deleted blocks, each once.
  std::set<uint64_t> seen;
  // The lookup by position refuses links into the middle of a block, and the failed insert into
  // seen ends a chain that runs in a circle.
  for (uint64_t link = counters.delete_link; link != 0xFFFFFFFF;) {
    auto it = by_pos.find(link);
    if (it == by_pos.end() || it->second.type != 0 || !seen.insert(link).second) {
      problem(where(link) + "in the delete chain is no deleted block, or is met twice");
      break;
    }
    walk.delete_chain.push_back(link);
    link = it->second.next;
  }
  if (seen.size() != deleted) problem("delete chain holds " + std::to_string(seen.size()));

  // Rows: each first block's chain, every block used by exactly one row.
  std::set<uint64_t> used;
  // Needs by_pos complete, because a link may lead to an earlier block as well as a later one.
  for (const DynBlock& b : walk.blocks) {
    if (b.type == 0 || b.type > 8) continue;
    std::string row;
    const DynBlock* cur = &b;
    for (;;) {
      // The set is shared by all rows, so this catches two rows meeting in one block and also a
      // chain that returns to itself.
      if (!used.insert(cur->pos).second) {
        problem(where(cur->pos) + "belongs to two rows");
        break;
      }
      const int kind = (cur->type - 1) % 4;
      const uint64_t header = cur->header;
      row.append(image, cur->pos + header, cur->data_length);
      if (kind == 2) {
        for (uint64_t i = cur->pos + header + cur->data_length; i < cur->pos + cur->length; i++)
          if (image[i] != 0) {
            problem(where(cur->pos) + "has non-zero bytes behind its data");
            break;
          }
      }
      if (kind != 3) break;
      auto it = by_pos.find(cur->next);
      if (it == by_pos.end() || it->second.type <= 8) {
        problem(where(cur->pos) + "links to no continuation block");
        break;
      }
      cur = &it->second;
    }
    // Reached after a broken chain too: the part gathered so far is compared and kept under the
    // first block's position.
    if (row.size() != b.row_length)
      problem(where(b.pos) + "row of " + std::to_string(row.size()) + " bytes, header says " +
              std::to_string(b.row_length));
    walk.rows[b.pos] = row;
  }
  for (const DynBlock& b : walk.blocks)
    if (b.type > 8 && !used.count(b.pos)) problem(where(b.pos) + "continues no row");
  return walk;
}

}  // namespace wz_test
