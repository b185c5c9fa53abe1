#pragma once
// Internals shared by the sources of the Tcl/Tk layer. Not for use outside src/gui/tk.

#include <tcl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/fd.hpp"
#include "common/thread_owner.hpp"
#include "gui/tk/tk.hpp"

namespace gui::tk::detail {

// What an Interp shares with its handles and with the Posters that other threads hold.
struct Core {
  // The thread that made the interpreter; every call that touches Tcl checks it.
  threading::ThreadOwner owner;

  // The owner's thread only, the timers below included.
  Tcl_Interp* interp = nullptr;  // null once the interpreter is deleted
  bool root_alive = false;
  std::function<void(const std::string&)> error_sink;
  TimerId drain_timer = 0;  // the armed run of `pending`, 0 for none

  // Our timers (timers.cpp), in the order they fall due; ties in the order they were made.
  using Due = std::pair<std::chrono::steady_clock::time_point, TimerId>;
  std::map<Due, std::function<void()>> timers;
  std::map<TimerId, std::chrono::steady_clock::time_point> timer_due;  // finds a timer to cancel
  TimerId next_timer = 0;
  file_io::Fd timer_fd;             // wakes the loop when the earliest timer falls due
  bool timer_event_queued = false;  // a run of the due timers waits in Tcl's event queue

  // Fixed at creation; written to by posts (under `mutex`) and closed with the interpreter.
  file_io::Fd wake_fd;

  // Any thread, under `mutex`.
  std::mutex mutex;
  bool accepting = false;  // posts are taken
  bool armed = false;      // a drain of `pending` is on its way
  std::deque<std::function<void()>> pending;
};

struct CommandRecord {
  Handler fn;
  Tcl_Command token = nullptr;  // null once Tcl has deleted the command
};

// Sets up the Tcl library for this process once: script library folders, then
// Tcl_FindExecutable. Safe to call again.
void ensure_tcl();
// Sets up the Tcl library (as ensure_tcl) for the calling thread, unless another thread did:
// then throws threading::WrongThreadError naming `what`. Tcl keeps its values per thread, so
// the thread that set it up alone makes interpreters and values.
void tcl_thread_only(const char* what);
Tcl_Encoding utf8_encoding();

// Runs `fn` on the interpreter's thread; a failure goes to the report of callback errors.
void run_reported(Core& core, std::function<void()>& fn);

// Our timers, which fall due by the steady clock (timers.cpp). watch_timers needs the Core's
// timer_fd; unwatch_timers drops every pending timer and what Tcl holds of them.
file_io::Fd make_timer_fd();
void watch_timers(Core& core);
void unwatch_timers(Core& core);
TimerId add_timer(Core& core, std::chrono::milliseconds delay, std::function<void()> fn);
bool cancel_timer(Core& core, TimerId id);

}  // namespace gui::tk::detail
