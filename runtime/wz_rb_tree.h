// The ordered tree: a red-black tree of keys under a caller's compare, with
// a count per key (a second insert of a key counts it up), an optional
// limit on the bytes its elements may take, and two ways of keeping keys:
// inside the element, or through a pointer in it.  pellund keeps each
// column's distinct values in one; jastrel its table of open tables.
//
// Elements have no parent links: a descent records the links it takes in
// the tree's `path` (slot 0 is the link to `root`), and rebalancing walks
// back up that path.  A red-black tree of fewer than 2^31 elements is at
// most 62 elements deep, so the 64 slots always suffice (asserted).
//
// Invariants: every element is red or black; the root and `sentinel` are
// black; a red element has black children; every path from an element down
// to the sentinel passes the same number of black elements; keys ascend in
// order under `compare` (compare(arg, element's key, key) < 0: the element
// lies before the key).  `element_count` counts elements, not insertions.
//
// Key placement (init_tree): inside the element right after its header
// when there is no free action, the element size is not negative, and it
// is at most sizeof(void*) or not a multiple of it; otherwise the element
// holds a pointer.  With a pointer and nothing to copy (no key bytes:
// element size -1 and key size 0 at insert) the pointer is the caller's
// key itself, which must then outlive its element; otherwise the key is
// copied right behind the pointer.  A caller may replace the stored
// pointer of an element it got back (element_key_pointer).
//
// Memory: elements come one by one from wz_malloc (per-element trees,
// which alone can delete single keys) or from the tree's arena, freed all
// at once.  Each element counts key size + element_size + the header size
// in allocated_bytes; tree_delete takes back exactly that.  With a memory
// limit, the insert that pushes allocated_bytes over it empties the tree
// first and then holds the new key alone.
//
// Not locked, and not re-entrant even for searches (the path lives in the
// tree): one tree, one thread.
//
// Built by: runtime/rb_tree.cc.  Tested by: tests/runtime/rb_tree_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_alloc.h"

struct rb_tree_element {
  rb_tree_element* left;
  rb_tree_element* right;
  uint32_t count_and_colour;  // low 31 bits the key's count; top bit the colour (1 black)
};

inline constexpr uint32_t RB_BLACK = 0x80000000;
inline constexpr uint32_t RB_COUNT_MASK = 0x7FFFFFFF;
// Slots of the descent path.
inline constexpr size_t RB_PATH_SLOTS = 64;
// rb_tree::flags: an insert of an existing key fails.
inline constexpr uint32_t TREE_NO_DUPS = 1;
// Modes of the free action.
inline constexpr int TREE_FREE_INIT = 0;     // before the whole tree is emptied (memory limit)
inline constexpr int TREE_FREE_ELEMENT = 1;  // one element goes
inline constexpr int TREE_FREE_END = 2;      // after the whole tree was emptied (memory limit)

// Negative, 0 or positive as the element's key (a) lies before, at or
// after the given key (b).
using tree_compare_fn = int (*)(void* arg, const void* a, const void* b);
using tree_walk_action = int (*)(void* key, uint32_t count, void* arg);
using tree_free_fn = void (*)(void* key, int mode, void* arg);
// The left or right link of an element: &rb_tree_element::left or ::right.
using rb_link = rb_tree_element* rb_tree_element::*;

struct rb_tree {
  rb_tree_element* root;     // &sentinel when empty
  rb_tree_element sentinel;  // the shared leaf: null links, count 0, black
  rb_tree_element** path[RB_PATH_SLOTS];
  uint32_t key_offset;  // non-zero: the key lies inside, at this offset
  uint32_t element_count;
  uint32_t element_size;  // key bytes per element (0 for a negative size),
                          // + sizeof(void*) for a key through a pointer
  uint32_t memory_limit;  // 0: none
  uint32_t allocated_bytes;
  tree_compare_fn compare;
  void* compare_arg;
  mem_root arena;
  uint8_t per_element_alloc;
  tree_free_fn free_action;
  uint32_t flags;  // TREE_NO_DUPS
};

// Sets the tree up empty.  block_size: the arena's block (at least 8192,
// rounded up to a multiple of 8192; with keys inside, cut to whole
// elements).  element_size: the key bytes stored per element, -1 for keys
// kept through the caller's pointer.
void init_tree(rb_tree* tree, size_t block_size, uint32_t memory_limit, int32_t element_size,
               tree_compare_fn compare, bool per_element_alloc, tree_free_fn free_action,
               void* compare_arg);
// Frees every element (free action per element) and empties the tree;
// the arena's blocks are released.  reset_tree keeps them for reuse.
void delete_tree(rb_tree* tree);
void reset_tree(rb_tree* tree);

// The key's element: new with count 1, or the existing one counted up
// (wrapping to 0 after 2^31 - 1).  key_size is added to the element size.
// Null when the tree has TREE_NO_DUPS and the key exists, or when no memory
// is left (the tree is then unchanged apart from allocated_bytes).
rb_tree_element* tree_insert(rb_tree* tree, const void* key, uint32_t key_size, void* compare_arg);
// Removes the key's element (free action with TREE_FREE_ELEMENT).  key_size
// is the one its insert was given, so that allocated_bytes goes back by what
// the insert added.  0, or 1 when the key is missing or the tree does not
// allocate elements one by one (nothing changes).
int tree_delete(rb_tree* tree, const void* key, uint32_t key_size, void* compare_arg);
// The stored key equal to the given one, or null.
void* tree_search(rb_tree* tree, const void* key, void* compare_arg);
// Calls action(key, count, arg) for every element, ascending (order 0) or
// descending (1), until one returns non-zero; returns that value, else 0
// (also for any other order).
int tree_walk(rb_tree* tree, tree_walk_action action, void* arg, int order);

// The key of an element.
inline void* element_key(const rb_tree* tree, rb_tree_element* element) {
  return tree->key_offset ? reinterpret_cast<uchar*>(element) + tree->key_offset
                          : *reinterpret_cast<void**>(element + 1);
}
// The key pointer of an element of a tree that keeps keys through one.
inline void** element_key_pointer(rb_tree_element* element) {
  return reinterpret_cast<void**>(element + 1);
}
inline uint32_t element_count(const rb_tree_element* element) {
  return element->count_and_colour & RB_COUNT_MASK;
}

// Positioned reading (no program of this system uses it).  `parents` is a
// caller's array of RB_PATH_SLOTS element pointers; parents[0] becomes the
// sentinel and each following slot an element on the way down.  *last_pos
// points at the slot of the element found (null when none); the stepping
// search goes on from it.
//
// tree_search_key, by read mode: on an equal key 0 (exact), 1 (exact or
// next) and 4 (before) remember it and go left, 3 (after) goes right, 6
// (prefix last) and 7 (prefix last or previous) remember it and go right;
// any other mode returns null.  At the bottom: 0 and 6 give the remembered
// element; 1 it, or else the last element where the descent turned left; 3
// that last left turn; 7 the remembered element, or else the last right
// turn; 4 the last right turn.
void* tree_search_key(rb_tree* tree, const void* key, rb_tree_element** parents,
                      rb_tree_element*** last_pos, int mode, void* compare_arg);
// The first (child &rb_tree_element::left) or last (::right) element, its
// key; null for an empty tree.
void* tree_search_edge(rb_tree* tree, rb_tree_element** parents, rb_tree_element*** last_pos,
                       rb_link child);
// Steps from *last_pos to the next element (l_link ::left, r_link ::right)
// or to the previous one (::right, ::left); its key, or null past the end.
void* tree_search_next(rb_tree* tree, rb_tree_element*** last_pos, rb_link l_link, rb_link r_link);
// An estimate of the key's position counted from 1, halving the range
// [1, element_count] at each step of the descent: equal keys count as a
// step left for modes 0 and 4 (the upper bound is returned), as a step
// right for mode 3 (the lower bound); other modes give all ones.
uint32_t tree_record_pos(rb_tree* tree, const void* key, int mode, void* compare_arg);
