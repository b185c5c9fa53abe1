#include "common/event.hpp"

#include <chrono>

#include "common/monotonic.hpp"

namespace threading {

// Notified under the lock: a waiter sees the flag only once set() is done with the event, so
// the event may be destroyed as soon as a waiter has seen it set.
void Event::set() {
  std::lock_guard lock(_m);
  _flag = true;
  _cv.notify_all();
}

void Event::clear() {
  std::lock_guard lock(_m);
  _flag = false;
}

bool Event::is_set() const {
  std::lock_guard lock(_m);
  return _flag;
}

bool Event::wait(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(_m);
  if (timeout <= timeout.zero()) return _flag;
  _cv.wait_until(lock, monotonic::deadline_after(timeout), [this] { return _flag; });
  return _flag;
}

}  // namespace threading
