#pragma once
// Balloons of one icon, posted in order by a thread of their own ("tray-balloons") over one
// connection to the session bus, so that no caller's thread (the icon's loop least of all)
// ever waits on the notification server unless it asks to.
//
// The connection is opened for the first balloon and again after it has closed; the server's
// capabilities are asked once per server: again only when another process owns its name.
// The thread ends once stop() has been called and the queue is empty; a later balloon starts
// it again.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gui::tray_icon::detail {

class Balloons : public std::enable_shared_from_this<Balloons> {
 public:
  // Called on the balloons' thread with whether the server took the balloon.
  using Done = std::function<void(bool posted)>;

  // Queues a balloon and returns at once. Throws std::system_error when no thread can be
  // started for it.
  void post(std::string title, std::string text, Done done);
  // The thread ends once what is queued has been posted.
  void stop();

 private:
  struct Job {
    std::string title;
    std::string text;
    Done done;
  };
  void thread_main();

  std::mutex _m;
  std::condition_variable _cv;
  std::deque<Job> _queue;
  bool _running = false;
  bool _stopping = false;
};

}  // namespace gui::tray_icon::detail
