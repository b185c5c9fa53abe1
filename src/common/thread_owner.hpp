#pragma once
// The thread that owns an object, checked on every call that only the owner may make.
//
// Objects such as the Tcl interpreter and the icon's loop are not thread-safe: a call from the
// wrong thread corrupts them silently and fails much later, far from the fault. The check
// refuses such a call before it touches anything, naming the object, so the slip surfaces at
// the call (and, inside a callback, in that callback's failure report) while the object and
// the process go on. The check is one comparison of thread ids and stays on in every build.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace threading {

// A call made from a thread that does not own the object.
class WrongThreadError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ThreadOwner {
 public:
  // Owned by the calling thread.
  ThreadOwner() : _owner(std::this_thread::get_id()) {}

  // Hands the object to the calling thread (for an object made on one thread and run on another).
  void take() { _owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  bool is_owner() const { return std::this_thread::get_id() == _owner.load(std::memory_order_relaxed); }

  // Throws WrongThreadError, "<what> used from a thread that does not own it" and the two
  // threads, unless the calling thread is the owner.
  void check(const char* what) const {
    if (!is_owner()) throw WrongThreadError(refusal(what));
  }

  // For what cannot throw (a destructor): answers true, after writing the same text to
  // standard error, when the calling thread is not the owner; the caller then leaves the
  // object's resources as they are.
  bool refuse_quietly(const char* what) const noexcept;

 private:
  std::string refusal(const char* what) const;
  std::atomic<std::thread::id> _owner;
};

}  // namespace threading
