#pragma once
// Internals shared by the sources of the Tcl/Tk layer. Not for use outside src/gui/tk.

#include <tcl.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/fd.hpp"
#include "common/thread_owner.hpp"
#include "gui/tk/tk.hpp"

namespace gui::tk::detail {

struct TimerRecord;

// What an Interp shares with its handles and with the Posters that other threads hold.
struct Core {
  // The thread that made the interpreter; every call that touches Tcl checks it.
  threading::ThreadOwner owner;

  // Main thread only.
  Tcl_Interp* interp = nullptr;  // null once the interpreter is deleted
  bool root_alive = false;
  std::map<TimerId, TimerRecord*> timers;
  TimerId next_timer = 0;
  std::function<void(const std::string&)> error_sink;
  Tcl_TimerToken drain_timer = nullptr;  // the armed run of `pending`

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

}  // namespace gui::tk::detail
