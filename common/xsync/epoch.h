// Epoch-based reclamation for lock-free readers.
//
// A reader pins the current epoch for the span in which it follows shared
// pointers (Guard). A writer that unlinks an object hands it to Retire; the
// object is destroyed once the global epoch has moved two steps past the
// epoch at retirement, which the domain allows only after every pinned
// thread has caught up, so no reader can still hold it. Pinning touches only
// the calling thread's own cache line, so readers scale.
#pragma once

#include <cstddef>

namespace nimbra::xsync::epoch {

// Pins the calling thread while alive; nests.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  void* rec_;
};

// Defers deleter(p) until no thread pinned before this call can still use p.
// Call after p has been made unreachable from shared state.
void Retire(void* p, void (*deleter)(void*));

template <class T>
void RetireDelete(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Frees the calling thread's retirements that no reader can still hold,
// after one try to move the epoch on; never waits. A thread frees its
// retirements only every 64 of them otherwise, so one that retires little
// keeps what it retired (and what that owns) until it calls this: the
// engine's workers call it once a second.
void Reclaim();

// Frees what can be freed now (the caller's retirements and those left by
// exited threads), trying a few epoch advances. Returns the number of
// retirements still pending for the caller. For tests and shutdown paths.
size_t Flush();

}  // namespace nimbra::xsync::epoch
