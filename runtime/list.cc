// Intrusive doubly linked list.
#include <utility>

#include "runtime/wz_alloc.h"
#include "runtime/wz_list.h"

// Links element in front of node, which may sit mid-list; the result is the new head only when
// node was the head.
wz_list* list_add(wz_list* node, wz_list* element) {
  if (node) {
    if (node->previous) node->previous->next = element;
    element->previous = node->previous;
    node->previous = element;
  } else {
    element->previous = nullptr;
  }
  element->next = node;
  return element;
}

// Only unlinks: element is not freed and keeps its old links.
wz_list* list_delete(wz_list* head, wz_list* element) {
  if (element->previous) {
    element->previous->next = element->next;
  } else {
    head = element->next;
  }
  if (element->next) element->next->previous = element->previous;
  return head;
}

wz_list* list_cons(void* data, wz_list* list) {
  auto* node = static_cast<wz_list*>(wz_malloc(sizeof(wz_list), WZ_FATAL));
  // The old list is untouched here, so the caller still needs its own head pointer.
  if (!node) return nullptr;
  node->data = data;
  return list_add(list, node);
}

void list_free(wz_list* head, bool free_data) {
  while (head) {
    wz_list* next = head->next;
    if (free_data) wz_no_flags_free(head->data);
    wz_no_flags_free(head);
    head = next;
  }
}

wz_list* list_reverse(wz_list* head) {
  wz_list* last = head;
  while (head) {
    // Trails head by one node, so it ends on the old tail, the new head.
    last = head;
    std::swap(head->next, head->previous);
    head = head->previous;  // the old next
  }
  return last;
}

uint32_t list_length(const wz_list* head) {
  uint32_t count = 0;
  for (; head; head = head->next) count++;
  return count;
}

int list_walk(wz_list* head, int (*action)(void* data, void* arg), void* arg) {
  // next is read after action returns, so action must not free the node holding data.
  for (; head; head = head->next) {
    if (int result = action(head->data, arg)) return result;
  }
  return 0;
}
