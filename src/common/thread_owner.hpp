#pragma once
// The thread that owns an object, checked on every call that only the owner may make.
//
// Objects such as the Tcl interpreter and the icon's loop are not thread-safe: a call from the
// wrong thread corrupts them silently and fails much later, far from the fault. A check that
// stops the process at once, naming the object, turns that into a clear report at the call.
// The check is one comparison of thread ids and stays on in every build.

#include <atomic>
#include <thread>

namespace threading {

class ThreadOwner {
 public:
  // Owned by the calling thread.
  ThreadOwner() : _owner(std::this_thread::get_id()) {}

  // Hands the object to the calling thread (for an object made on one thread and run on another).
  void take() { _owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  bool is_owner() const { return std::this_thread::get_id() == _owner.load(std::memory_order_relaxed); }

  // Writes "<what> used from a thread that does not own it" and the two threads to standard
  // error and aborts, unless the calling thread is the owner.
  void check(const char* what) const {
    if (!is_owner()) fail(what);
  }

 private:
  [[noreturn]] void fail(const char* what) const;
  std::atomic<std::thread::id> _owner;
};

}  // namespace threading
