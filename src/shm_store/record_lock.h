// The store's record locks, taken and released without trusting the segment.
//
// The three locks are C library robust process-shared mutexes in the 0666
// status record, and the device's other programs take them with the C
// library's own mutex calls. The C library reads a mutex's kind from the
// mutex and, when it releases one, unlinks it from its holder's robust list
// through the two list pointers stored in it: any local user who rewrites
// those words of a held lock steers a write in the holder's process. So the
// library keeps the same protocol on the same words (lock word, count,
// owner, users, list node) but takes its kind from nowhere, and links and
// unlinks the list node with addresses it holds itself: the thread's list
// head and the entry it found there when it linked the node.
//
// Slot layout, the C library's mutex on 64-bit Linux (offsets in the slot):
//   0  lock word   holder's thread id | 0x80000000 waiters | 0x40000000 owner died
//   4  count       1 while held (0 once found not recoverable)
//   8  owner       holder's thread id; 0x7fffffff inconsistent, 0x7ffffffe not recoverable
//  12  users       holds counted in, less holds given back
//  16  kind        written by the initialisation only; never read here
//  24  list prev   the robust list entry before this one (written, never read here)
//  32  list next   the robust list node itself: the next entry (written, never read here)
#pragma once

#include <cstdint>

namespace qorn::shm {

// One hold of one record lock by the calling thread.
class RecordHold {
 public:
  // Takes the lock whose slot starts at slot. False when the lock cannot be
  // held: its previous holder died and nobody made it consistent, so the C
  // library's callers get ENOTRECOVERABLE from it.
  bool take(unsigned char* slot) noexcept;
  // Gives back a lock that take() returned true for.
  void release() noexcept;

 private:
  unsigned char* slot_ = nullptr;
  // The robust list's first entry before this hold's node was linked: where
  // the list resumes once the node is unlinked. Null when not linked.
  std::uintptr_t resume_ = 0;
};

}  // namespace qorn::shm
