#pragma once
// A flag with a timed wait, shared between threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace threading {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout` passes; answers whether it is set.
  bool wait(std::chrono::duration<double> timeout) const;

 private:
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  bool _flag = false;
};

}  // namespace threading
