#include "common/event.hpp"

#include <chrono>

namespace threading {

void Event::set() {
  {
    std::lock_guard lock(_m);
    _flag = true;
  }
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

bool Event::wait(double seconds) const {
  std::unique_lock lock(_m);
  if (seconds <= 0) return _flag;
  _cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _flag; });
  return _flag;
}

}  // namespace threading
