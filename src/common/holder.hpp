#pragma once
// One whole value shared between threads, read and replaced atomically: a reader sees the old
// or the new value whole.
//
// A plain mutex, not std::atomic<std::shared_ptr>: libstdc++ 12's atomic form drops its lock
// bit after a load with a relaxed store, which ThreadSanitizer reports as a race on every
// reader; a lock held only to copy or swap one pointer costs as little and every tool sees it.

#include <memory>
#include <mutex>
#include <utility>

namespace threading {

// The lock is held only to copy or swap the pointer, never while a value is made or used.
template <class T>
class Holder {
 public:
  Holder() = default;
  explicit Holder(std::shared_ptr<T> value) : _value(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(_m);
    return _value;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(_m);
      _value.swap(value);
    }
    // The old value is released here, outside the lock.
  }

 private:
  mutable std::mutex _m;
  std::shared_ptr<T> _value;
};

}  // namespace threading
