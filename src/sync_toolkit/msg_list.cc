// Keyed message list: a mailbox between the threads of one process, in
// arrival order, at most QORN_MSGLIST_CAPACITY messages.
#include <errno.h>
#include <qorn/sync_toolkit.h>

#include <cstdlib>
#include <cstring>

#include "cancel_wait.h"
#include "deadline.h"
#include "pthread_lock.h"

namespace {

MsgNode* newest(MsgList* list) {
  MsgNode* n = list->head;
  while (n != nullptr && n->next != nullptr) n = n->next;
  return n;
}

MsgNode* find(MsgList* list, int32_t key, uint32_t length) {
  for (MsgNode* n = list->head; n != nullptr; n = n->next)
    if (n->key == key && n->length == length) return n;
  return nullptr;
}

void unlink_node(MsgList* list, MsgNode* n) {
  if (n->prev != nullptr) n->prev->next = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  if (list->head == n) list->head = n->next;
  if (--list->count == 0) list->head = nullptr;
}

}  // namespace

// The Posix_ names are fixed by the device's peers (docs/FIXED_NAMES.md).
extern "C" {

int Posix_msglist_init(MsgList* list) {
  if (::pthread_mutex_init(&list->mutex, nullptr) != 0) return 0;
  if (qorn::sync::init_monotonic_cond(&list->condition) != 0) return 0;
  list->head = nullptr;
  list->count = 0;
  return 1;
}

int Posix_msglist_destroy(MsgList* list) {
  if (::pthread_mutex_destroy(&list->mutex) != 0) return 0;
  return ::pthread_cond_destroy(&list->condition) == 0 ? 1 : 0;
}

int Posix_msglist_put(MsgList* list, int32_t key, const void* data, uint32_t size, int locked) {
  qorn::sync::MutexHold hold(&list->mutex, locked == 1);
  if (!hold || list->count >= QORN_MSGLIST_CAPACITY) return 0;
  // Both blocks first, so that running out of memory changes nothing.
  auto* node = static_cast<MsgNode*>(std::malloc(sizeof(MsgNode)));
  void* copy = std::malloc(size != 0 ? size : 1);
  if (node == nullptr || copy == nullptr) {
    std::free(node);
    std::free(copy);
    return 0;
  }
  if (size != 0) std::memcpy(copy, data, size);
  node->key = key;
  node->length = size;
  node->data = copy;
  node->next = nullptr;
  node->prev = newest(list);
  if (node->prev != nullptr) node->prev->next = node;
  // The first node has no predecessor: then it is the head.
  if (node->prev == nullptr) list->head = node;
  ++list->count;
  ::pthread_cond_broadcast(&list->condition);
  return 1;
}

int Posix_msglist_get(MsgList* list, int32_t key, void* buffer, uint32_t length, uint32_t ms) {
  struct timespec deadline {};
  if (ms != 0) deadline = qorn::sync::monotonic_deadline(ms);
  qorn::sync::MutexHold hold(&list->mutex);
  if (!hold) return 0;
  for (;;) {
    if (MsgNode* n = find(list, key, length)) {
      if (length != 0) std::memcpy(buffer, n->data, length);
      unlink_node(list, n);
      std::free(n->data);
      std::free(n);
      return 1;
    }
    int rc = qorn_sync_cond_wait(&list->condition, &list->mutex, ms != 0 ? &deadline : nullptr);
    if (rc == ETIMEDOUT) return 0;
  }
}

}  // extern "C"
