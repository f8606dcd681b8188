// Intrusive doubly linked list.
//
// A list is a pointer to its head node, null when empty.  Nodes are usually
// embedded in the records they link; only list_cons allocates one.  A node
// is in at most one list at a time.  No locks: callers that share a list
// guard it themselves.
//
// Built by: runtime/list.cc.  Tested by: tests/runtime/containers_test.cc.
#pragma once

#include <cstdint>

struct wz_list {
  wz_list* previous;  // null at the head
  wz_list* next;      // null at the end
  void* data;         // what the node stands for
};

// Links element in before node (between node and its predecessor, or as a
// new head when node has none or is null); returns element.
wz_list* list_add(wz_list* node, wz_list* element);
// Unlinks element; returns the new head.  element's own links are left as
// they were.
wz_list* list_delete(wz_list* head, wz_list* element);
// Allocates a node for data (WZ_FATAL: running out of memory ends the
// program) and adds it before list; returns the node.
wz_list* list_cons(void* data, wz_list* list);
// Frees every node from head along next, and with free_data each node's
// data first (all with wz_no_flags_free).
void list_free(wz_list* head, bool free_data);
// Swaps previous and next of every node; returns the old last node.
wz_list* list_reverse(wz_list* head);
uint32_t list_length(const wz_list* head);
// Calls action(data, arg) for each node in order; returns the first
// non-zero result, or 0.
int list_walk(wz_list* head, int (*action)(void* data, void* arg), void* arg);
