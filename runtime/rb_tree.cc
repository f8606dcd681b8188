// The ordered tree (see runtime/wz_rb_tree.h).
#include "runtime/wz_rb_tree.h"

#include <cassert>
#include <cstring>

namespace {

// Keeps keys in a red-black tree whose elements come one by one from wz_malloc or together from an
// arena. Insert and delete first run descend, which leaves the links it took in tree->path;
// rebalancing climbs that path instead of parent pointers, so a path serves one operation. A black
// sentinel inside the tree stands for missing children, which spares the colour tests a null
// check. The ordered searches record elements in the caller's own array, and tree_search_next
// moves along it. init_tree must run first, and the key layout it picks holds for the tree's life.
constexpr size_t kBlockUnit = 8192;
constexpr size_t kHeader = sizeof(rb_tree_element);

bool is_black(const rb_tree_element* e) { return e->count_and_colour & RB_BLACK; }
bool is_red(const rb_tree_element* e) { return !is_black(e); }
void set_black(rb_tree_element* e) { e->count_and_colour |= RB_BLACK; }
void set_red(rb_tree_element* e) { e->count_and_colour &= ~RB_BLACK; }
// Takes over the colour alone: the count in the same word belongs to the key in `to` and must
// survive when an element changes place.
void copy_colour(rb_tree_element* to, const rb_tree_element* from) {
  to->count_and_colour =
      (to->count_and_colour & RB_COUNT_MASK) | (from->count_and_colour & RB_BLACK);
}

constexpr rb_link kLeft = &rb_tree_element::left;
constexpr rb_link kRight = &rb_tree_element::right;

// The element x at *link turns down towards `side`: its child on the
// `other` side takes its place at the link.  (side kLeft: a left rotation.)
void rotate(rb_tree_element** link, rb_tree_element* x, rb_link side, rb_link other) {
  // The subtree between x and y, y's `side` child, passes from y to x, so the key order holds.
  // Colours are left to the callers.
  rb_tree_element* y = x->*other;
  x->*other = y->*side;
  y->*side = x;
  *link = y;
}

// The red element at **slot (slot within tree->path) may have a red parent:
// recolour upwards while the uncle is red, else rotate once or twice.
// `near` is the side the parent hangs on below the grandparent.
void rb_insert(rb_tree* tree, rb_tree_element*** slot, rb_tree_element* leaf) {
  // A new element is red so that the number of black elements on its path stays the same. What can
  // break is the rule that a red element has no red child.
  set_red(leaf);
  // path[0] is the root link and path[1] hangs on the root, which is black, so a red parent can
  // first occur at path[2].
  while (slot > tree->path + 1 && is_red(*slot[-1])) {
    // A red parent is not the root, so the grandparent's link is slot[-2].
    rb_tree_element* par = *slot[-1];
    rb_tree_element* par2 = *slot[-2];
    const rb_link near = par == par2->left ? kLeft : kRight;
    const rb_link far = near == kLeft ? kRight : kLeft;
    rb_tree_element* uncle = par2->*far;
    if (is_red(uncle)) {
      set_black(par);
      set_black(uncle);
      set_red(par2);
      // par2 is red now and takes leaf's role two links higher. Nothing was rotated, so the
      // recorded links above it still hold.
      leaf = par2;
      slot -= 2;
      continue;
    }
    // leaf lies between par and par2: one extra rotation brings it to the outer side, which the
    // rotation of par2 needs. With par2 30, par 10 and leaf 20, 20 rises above 10 and then above
    // 30.
    if (leaf == par->*far) {
      rotate(slot[-1], par, near, far);
      par = leaf;
    }
    set_black(par);
    set_red(par2);
    rotate(slot[-2], par2, far, near);
    break;
  }
  // Recolouring may have turned the root red. Making it black again adds one to every path alike.
  set_black(tree->root);
}

// The element at **slot (possibly the sentinel) lacks one black: move the
// missing black up the path, or settle it with the sibling's colours and
// at most three rotations.  A rotation above `slot` puts one more element
// on the path, so the path may grow by one slot.  `near` is the side the
// short element hangs on, w its sibling.
void rb_delete_fixup(rb_tree* tree, rb_tree_element*** slot) {
  rb_tree_element* x = **slot;
  // A red x ends the climb, as the set_black after the loop supplies the missing black. At the
  // root the shortage is the same on every path and needs no repair.
  while (slot > tree->path && is_black(x)) {
    rb_tree_element* par = *slot[-1];
    const rb_link near = *slot == &par->left ? kLeft : kRight;
    const rb_link far = near == kLeft ? kRight : kLeft;
    rb_tree_element* w = par->*far;
    // A red sibling has black children, so rotating it above par gives x a black sibling without
    // changing a black count, and the cases below apply.
    if (is_red(w)) {
      set_black(w);
      set_red(par);
      rotate(slot[-1], par, near, far);
      // w now stands above par: the path gains w's link to par.
      assert(slot + 1 < tree->path + RB_PATH_SLOTS);
      slot[0] = &(w->*near);
      *++slot = &(par->*near);
      w = par->*far;
    }
    if (is_black(w->left) && is_black(w->right)) {
      // The sibling's side gives up one black too, so both sides of par agree and the shortage
      // moves up to par. If par is red, as after the rotation above, the loop ends there.
      set_red(w);
      x = par;
      slot--;
      continue;
    }
    // The final rotation needs a red child on the outer side of w. Here the red one is the inner
    // child, so it is first rotated above w.
    if (is_black(w->*far)) {
      set_black(w->*near);
      set_red(w);
      rotate(&(par->*far), w, far, near);
      w = par->*far;
    }
    // w takes par's place and colour, so nothing changes as seen from above. par turned black
    // supplies x's side, and the outer child turned black replaces w on the other.
    copy_colour(w, par);
    set_black(par);
    set_black(w->*far);
    rotate(slot[-1], par, near, far);
    // The shortage is settled, so the set_black below must act on the root and not on the element
    // that was short.
    x = tree->root;
    break;
  }
  set_black(x);
}

// Descends to the key, recording every link taken in tree->path.  Returns
// the slot of the link that holds the key's element, or the sentinel where
// it would go.
rb_tree_element*** descend(rb_tree* tree, const void* key, void* compare_arg) {
  rb_tree_element*** slot = tree->path;
  *slot = &tree->root;
  rb_tree_element* element = tree->root;
  while (element != &tree->sentinel) {
    // The stored key is the first argument, so a negative result means that the element sorts
    // before the searched key and the way leads right.
    int cmp = tree->compare(compare_arg, element_key(tree, element), key);
    if (cmp == 0) break;
    assert(slot + 1 < tree->path + RB_PATH_SLOTS);
    if (cmp < 0) {
      *++slot = &element->right;
      element = element->right;
    } else {
      *++slot = &element->left;
      element = element->left;
    }
  }
  return slot;
}

// Frees the elements below `element` in order, calling the free action.
void free_elements(rb_tree* tree, rb_tree_element* element) {
  if (element == &tree->sentinel) return;
  free_elements(tree, element->left);
  // Read now, because the element may be freed before its right side is visited.
  rb_tree_element* right = element->right;
  if (tree->free_action)
    tree->free_action(element_key(tree, element), TREE_FREE_ELEMENT, tree->compare_arg);
  if (tree->per_element_alloc) wz_no_flags_free(element);
  free_elements(tree, right);
}

// With per-element allocation the walk is needed even without a free action, since it also frees
// the elements. An arena is released as a whole by free_root, so there the walk serves the free
// action alone. The calls with a null key bracket that walk when the tree has a memory limit.
void empty_tree(rb_tree* tree, bool keep_blocks) {
  if (tree->per_element_alloc) {
    free_elements(tree, tree->root);
  } else {
    if (tree->memory_limit && tree->free_action)
      tree->free_action(nullptr, TREE_FREE_INIT, tree->compare_arg);
    if (tree->free_action) free_elements(tree, tree->root);
    if (tree->memory_limit && tree->free_action)
      tree->free_action(nullptr, TREE_FREE_END, tree->compare_arg);
    free_root(&tree->arena, keep_blocks ? WZ_MARK_BLOCKS_FREE : 0);
  }
  tree->root = &tree->sentinel;
  tree->element_count = 0;
  tree->allocated_bytes = 0;
}

// Visits the elements below `element` in order, `first` side first.
int walk(rb_tree* tree, rb_tree_element* element, tree_walk_action action, void* arg, rb_link first,
         rb_link second) {
  // Recursion covers the first side and the loop goes on along the second. That link is read after
  // the action returns, so the action must leave the element in place. A nonzero result from the
  // action stops the walk and is passed up.
  while (element != &tree->sentinel) {
    if (int error = walk(tree, element->*first, action, arg, first, second)) return error;
    if (int error = action(element_key(tree, element), element_count(element), arg)) return error;
    element = element->*second;
  }
  return 0;
}

}  // namespace

void init_tree(rb_tree* tree, size_t block_size, uint32_t memory_limit, int32_t element_size,
               tree_compare_fn compare, bool per_element_alloc, tree_free_fn free_action,
               void* compare_arg) {
  if (block_size < kBlockUnit) block_size = kBlockUnit;
  // Rounds up to a multiple of 8192: 10000 becomes 16384.
  block_size = (block_size + kBlockUnit - 1) / kBlockUnit * kBlockUnit;
  tree->root = &tree->sentinel;
  tree->sentinel = rb_tree_element{nullptr, nullptr, RB_BLACK};
  tree->element_count = 0;
  tree->allocated_bytes = 0;
  tree->memory_limit = memory_limit;
  tree->compare = compare;
  tree->compare_arg = compare_arg;
  tree->per_element_alloc = per_element_alloc;
  tree->free_action = free_action;
  tree->flags = 0;
  const uint32_t key_bytes = element_size < 0 ? 0 : static_cast<uint32_t>(element_size);
  // In this branch the key bytes follow the header directly, for example with 4 or 12 bytes and
  // 8-byte pointers. A size of 16 takes the other branch, where the element holds a pointer to its
  // key and element_size becomes 24. A zero key_offset later marks the pointer layout.
  if (!free_action && element_size >= 0 &&
      (key_bytes <= sizeof(void*) || key_bytes % sizeof(void*) != 0)) {
    tree->key_offset = kHeader;
    tree->element_size = key_bytes;
    const size_t element_bytes = key_bytes + kHeader;
    // Trims the block to whole elements: at 36 bytes each, 8192 becomes 8172. An element larger
    // than the block raises the block to its own size.
    block_size = block_size / element_bytes * element_bytes;
    if (block_size < element_bytes) block_size = element_bytes;
  } else {
    tree->key_offset = 0;
    tree->element_size = key_bytes + sizeof(void*);
  }
  memset(&tree->arena, 0, sizeof tree->arena);
  if (!per_element_alloc) {
    init_alloc_root(&tree->arena, block_size, 0);
    tree->arena.min_malloc = tree->element_size + kHeader;
  }
}

void delete_tree(rb_tree* tree) { empty_tree(tree, false); }

void reset_tree(rb_tree* tree) { empty_tree(tree, true); }

// Returns the new element, or the existing one with its count raised. Null means a duplicate under
// TREE_NO_DUPS or no memory. init_tree clears the flags, so that flag has to be set after it.
rb_tree_element* tree_insert(rb_tree* tree, const void* key, uint32_t key_size, void* compare_arg) {
  const uint64_t size = uint64_t{key_size} + tree->element_size + kHeader;
  for (;;) {
    rb_tree_element*** slot = descend(tree, key, compare_arg);
    rb_tree_element* element = **slot;
    if (element != &tree->sentinel) {
      if (tree->flags & TREE_NO_DUPS) return nullptr;
      // The colour is put back separately, so a carry out of a full count cannot recolour the
      // element.
      uint32_t count = (element->count_and_colour + 1) & RB_COUNT_MASK;
      element->count_and_colour = (element->count_and_colour & RB_BLACK) | count;
      return element;
    }
    tree->allocated_bytes += static_cast<uint32_t>(size);
    // With a limit of 1000, 960 bytes in use and a size of 64, the tree is emptied and the total
    // restarts at 64. The recorded path is stale then, hence the new descent. Testing
    // element_count lets a single oversized key in and keeps the loop from repeating forever.
    if (tree->memory_limit && tree->element_count && tree->allocated_bytes > tree->memory_limit) {
      reset_tree(tree);
      continue;  // the tree starts over with this key alone
    }
    element = static_cast<rb_tree_element*>(
        tree->per_element_alloc ? wz_malloc(size, WZ_REPORT) : alloc_root(&tree->arena, size));
    if (!element) return nullptr;
    **slot = element;
    element->left = element->right = &tree->sentinel;
    // In the pointer layout element_size includes the pointer, so a total of one pointer means
    // that there are no key bytes. The element then keeps the caller's pointer, and the key must
    // outlive it.
    const size_t key_bytes = key_size + tree->element_size;
    if (tree->key_offset) {
      memcpy(reinterpret_cast<uchar*>(element) + tree->key_offset, key, key_bytes);
    } else if (key_bytes == sizeof(void*)) {
      *element_key_pointer(element) = const_cast<void*>(key);  // nothing to copy
    } else {
      void* copy = element_key_pointer(element) + 1;
      memcpy(copy, key, key_bytes - sizeof(void*));
      *element_key_pointer(element) = copy;
    }
    element->count_and_colour = 1;
    tree->element_count++;
    rb_insert(tree, slot, element);
    return element;
  }
}

int tree_delete(rb_tree* tree, const void* key, uint32_t key_size, void* compare_arg) {
  // An arena cannot take back a single element, so such a tree answers 1, as for a key that is not
  // found. Otherwise the whole element goes, whatever its count.
  if (!tree->per_element_alloc) return 1;
  rb_tree_element*** slot = descend(tree, key, compare_arg);
  rb_tree_element* element = **slot;
  if (element == &tree->sentinel) return 1;

  bool removed_black;
  if (element->left == &tree->sentinel) {
    **slot = element->right;
    removed_black = is_black(element);
  } else if (element->right == &tree->sentinel) {
    **slot = element->left;
    removed_black = is_black(element);
  } else {
    // The in-order successor leaves its place to its right child and takes
    // the element's place, links and colour.
    rb_tree_element*** element_slot = slot;
    assert(slot + 1 < tree->path + RB_PATH_SLOTS);
    *++slot = &element->right;
    rb_tree_element* next = element->right;
    while (next->left != &tree->sentinel) {
      assert(slot + 1 < tree->path + RB_PATH_SLOTS);
      *++slot = &next->left;
      next = next->left;
    }
    **slot = next->right;
    // Read before copy_colour changes it: the colour lost to the tree is the one at the
    // successor's old place.
    removed_black = is_black(next);
    next->left = element->left;
    // When the successor is element->right itself, the unlinking above has already stored its
    // right child in that field, so next does not end up pointing to itself.
    next->right = element->right;
    copy_colour(next, element);
    **element_slot = next;
    // This path entry pointed into the element that is about to be freed, and the fixup writes
    // through it.
    element_slot[1] = &next->right;
  }
  if (removed_black) rb_delete_fixup(tree, slot);
  if (tree->free_action)
    tree->free_action(element_key(tree, element), TREE_FREE_ELEMENT, tree->compare_arg);
  // key_size must be the one given at insertion, or the total no longer matches what was added.
  tree->allocated_bytes -= static_cast<uint32_t>(uint64_t{key_size} + tree->element_size + kHeader);
  wz_no_flags_free(element);
  tree->element_count--;
  return 0;
}

void* tree_search(rb_tree* tree, const void* key, void* compare_arg) {
  rb_tree_element* element = tree->root;
  while (element != &tree->sentinel) {
    int cmp = tree->compare(compare_arg, element_key(tree, element), key);
    if (cmp == 0) return element_key(tree, element);
    element = cmp < 0 ? element->right : element->left;
  }
  return nullptr;
}

// Order 0 visits ascending and 1 descending. Another value returns 0 without calling the action.
int tree_walk(rb_tree* tree, tree_walk_action action, void* arg, int order) {
  if (order == 0) return walk(tree, tree->root, action, arg, kLeft, kRight);
  if (order == 1) return walk(tree, tree->root, action, arg, kRight, kLeft);
  return 0;
}

// Modes 0 and 6 want an equal key, the first or the last of several. Mode 1 falls back to the next
// larger and 7 to the next smaller, while 3 and 4 want strictly larger and strictly smaller. With
// keys 10, 20 and 30, searching 20 gives 30 in mode 3 and 10 in mode 4.
void* tree_search_key(rb_tree* tree, const void* key, rb_tree_element** parents,
                      rb_tree_element*** last_pos, int mode, void* compare_arg) {
  // These remember where the descent last turned left, turned right or met an equal key. The path
  // only grows on the way down, so the remembered slots keep their elements.
  rb_tree_element** last_left = nullptr;
  rb_tree_element** last_right = nullptr;
  rb_tree_element** last_equal = nullptr;
  rb_tree_element** slot = parents;
  *slot = &tree->sentinel;
  *last_pos = nullptr;
  for (rb_tree_element* element = tree->root; element != &tree->sentinel;) {
    assert(slot + 1 < parents + RB_PATH_SLOTS);
    *++slot = element;
    int cmp = tree->compare(compare_arg, element_key(tree, element), key);
    if (cmp == 0) {
      switch (mode) {
        case 0:
        case 1:
        case 4:
          last_equal = slot;
          cmp = 1;
          break;
        case 3:
          cmp = -1;
          break;
        case 6:
        case 7:
          last_equal = slot;
          cmp = -1;
          break;
        default:
          return nullptr;
      }
    }
    if (cmp < 0) {
      last_right = slot;
      element = element->right;
    } else {
      last_left = slot;
      element = element->left;
    }
  }
  switch (mode) {
    case 0:
    case 6:
      *last_pos = last_equal;
      break;
    case 1:
      *last_pos = last_equal ? last_equal : last_left;
      break;
    case 3:
      *last_pos = last_left;
      break;
    case 7:
      *last_pos = last_equal ? last_equal : last_right;
      break;
    case 4:
      *last_pos = last_right;
      break;
    default:
      return nullptr;
  }
  return *last_pos ? element_key(tree, **last_pos) : nullptr;
}

// kLeft as `child` finds the smallest key and kRight the largest. The sentinel in parents[0] is
// the stop mark for tree_search_next.
void* tree_search_edge(rb_tree* tree, rb_tree_element** parents, rb_tree_element*** last_pos,
                       rb_link child) {
  rb_tree_element** slot = parents;
  *slot = &tree->sentinel;
  rb_tree_element* element = tree->root;
  if (element == &tree->sentinel) {
    *last_pos = nullptr;
    return nullptr;
  }
  for (;;) {
    assert(slot + 1 < parents + RB_PATH_SLOTS);
    *++slot = element;
    if (element->*child == &tree->sentinel) break;
    element = element->*child;
  }
  *last_pos = slot;
  return element_key(tree, element);
}

// Passing left and right steps to the next larger key, and swapping them to the next smaller.
// *last_pos must stand on an element, with the path from an earlier search intact, so the tree
// must not change between steps.
void* tree_search_next(rb_tree* tree, rb_tree_element*** last_pos, rb_link l_link, rb_link r_link) {
  rb_tree_element* x = **last_pos;
  if (x->*r_link != &tree->sentinel) {
    // Down once towards r_link, then all the way towards l_link.
    x = x->*r_link;
    *++*last_pos = x;
    while (x->*l_link != &tree->sentinel) {
      x = x->*l_link;
      *++*last_pos = x;
    }
    return element_key(tree, x);
  }
  // Up while we come from the r_link side.
  rb_tree_element* y = *--*last_pos;
  while (y != &tree->sentinel && x == y->*r_link) {
    x = y;
    y = *--*last_pos;
  }
  return y == &tree->sentinel ? nullptr : element_key(tree, y);
}

// Estimates the rank by halving the range at each level, as if the tree were evenly filled. With
// keys 1 to 7 and 4 at the root, mode 0 for key 4 narrows the right end to 4 and then raises the
// left end to 3.25, giving 4.
uint32_t tree_record_pos(rb_tree* tree, const void* key, int mode, void* compare_arg) {
  if (mode != 0 && mode != 3 && mode != 4) return UINT32_MAX;
  double left = 1;
  double right = tree->element_count;
  for (rb_tree_element* element = tree->root; element != &tree->sentinel;) {
    int cmp = tree->compare(compare_arg, element_key(tree, element), key);
    if (cmp == 0) cmp = mode == 3 ? -1 : 1;
    if (cmp < 0) {
      element = element->right;
      left = (left + right) / 2;
    } else {
      element = element->left;
      right = (left + right) / 2;
    }
  }
  return static_cast<uint32_t>(mode == 3 ? left : right);
}
