#pragma once
// Starting a thread with a name, and what it does with an exception its body lets out.
//
// The name is set on the OS thread (cut to the 15 characters the OS keeps), so it shows in
// ps, top and a debugger. Each caller says what an escaping exception does: every thread of
// the manager has its own rule for that, and the rule is part of what the thread is.

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"

namespace threading {

// Names the calling thread on the OS, cut to 15 characters; "" keeps the name it inherited.
void set_current_thread_name(const std::string& name);

// Called on the ending thread with its name and the exception that escaped its body (null
// when that is not a std::exception); the thread ends after it, the process goes on.
using UncaughtHandler = std::function<void(const std::string& thread_name, const std::exception* e)>;

// Writes "Exception in thread <name>: <what>" to standard error, without ": <what>" for an
// exception that is not a std::exception, and "(unnamed)" for a thread without a name.
void print_uncaught(const std::string& thread_name, const std::exception* e);
// Lets the thread end without a word.
void ignore_uncaught(const std::string& thread_name, const std::exception* e);
// What ends a thread that must not end in silence: print_uncaught's line, and an ERROR record
// through `logger` naming the thread, the exception's kind and its message, as in
// "Exception in thread tray-poll: std::runtime_error: boom" (the kind alone for one that is not
// a std::exception). Called from the handler of that exception; lets nothing out.
void report_uncaught(const logging::Logger& logger, const std::string& thread_name, const std::exception* e) noexcept;

// Starts a thread named `name` ("" keeps the starter's name) running `body`; what `body` lets
// out goes to `on_uncaught`. An empty `on_uncaught` catches nothing: an escaping exception
// ends the process, as in any thread. The thread is joinable. Throws std::system_error when no
// thread can be started.
std::thread start_thread(std::string name, std::function<void()> body, UncaughtHandler on_uncaught);

// The same, detached: the thread does not keep the process alive.
void start_background_thread(std::string name, std::function<void()> body, UncaughtHandler on_uncaught);

// Threads started for one piece of work and joined together, however the starter leaves: a
// std::thread destroyed while joinable ends the process, so an exception between the start and
// the join (a failed start, a failed allocation, the starter's own share of the work) must not
// leave one behind. What a body lets out is kept for the joiner.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  // Joins every thread still running; an exception a body let out is then dropped.
  ~JoinedThreads();
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;

  // Starts one more through start_thread. Throws std::system_error when no thread can be
  // started and std::bad_alloc when there is no room to hold it; the others run on either way.
  void start(std::string name, std::function<void()> body);
  // Waits for every thread started so far, then throws again the first exception a body let out.
  void join();

 private:
  void join_all() noexcept;

  std::vector<std::thread> _threads;
  std::mutex _mutex;
  std::exception_ptr _failure;
};

}  // namespace threading
