#pragma once
// Balloons of one icon, posted in order by a thread of their own ("tray-balloons") over one
// connection to the session bus, so that no caller's thread (the icon's loop least of all)
// ever waits on the notification server for longer than one Notify may take.
//
// The connection is opened for the first balloon and again after it has closed; the server's
// capabilities are asked once per server: again only when another process owns its name. A
// server that lets that question time out is taken to have none, until another owns the name.
// The queue is bounded: a server that does not keep up loses the oldest waiting balloons, not
// the newest, and one INFO record says how many once the queue has caught up.
// The thread ends once stop() has been called and the queue is empty; a later balloon starts
// it again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gui::tray_icon::detail {

// How long one call to the notification server may take before it counts as unanswered.
inline constexpr std::chrono::milliseconds NOTIFY_TIMEOUT{3000};
// Balloons waiting to be posted, at most. A server that keeps up never has this many waiting:
// each of its answers takes a moment, not the seconds of a server that does not answer.
inline constexpr std::size_t BALLOON_QUEUE_LIMIT = 32;

class Balloons : public std::enable_shared_from_this<Balloons> {
 public:
  // Called with whether the server took the balloon: on the balloons' thread, or, for a
  // balloon dropped from the full queue, at once on the thread whose balloon took its place.
  using Done = std::function<void(bool posted)>;

  // Queues a balloon and returns at once. Throws std::system_error when no thread can be
  // started for it.
  void post(std::string title, std::string text, Done done);
  // Queues a balloon and waits for the server's answer, at most NOTIFY_TIMEOUT: a balloon
  // still waiting in the queue then is taken out again, so that it is never shown after its
  // caller has been told it was not. False when not posted, or not known to be in time.
  bool post_and_wait(std::string title, std::string text);
  // The thread ends once what is queued has been posted.
  void stop();

 private:
  struct Job {
    std::uint64_t id = 0;
    std::string title;
    std::string text;
    Done done;
  };
  std::uint64_t enqueue(std::string title, std::string text, Done done);
  void thread_main();

  std::mutex _m;
  std::condition_variable _cv;
  std::deque<Job> _queue;
  std::uint64_t _next_id = 0;
  std::size_t _dropped = 0;  // since the queue was last empty
  bool _running = false;
  bool _stopping = false;
};

}  // namespace gui::tray_icon::detail
