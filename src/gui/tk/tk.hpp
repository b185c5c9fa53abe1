#pragma once
// A thin C++ layer over the Tcl/Tk C API.
//
// Commands are always built from separate words (Obj values) and run with Tcl_EvalObjv, never
// by splicing text into a script: texts from log lines, process names, paths or server replies
// stay data and can never run Tcl. C++ callbacks become Tcl commands whose extra words arrive
// as separate arguments.
//
// Threads: Tcl belongs to the thread that first uses it (the main thread), and so do every
// Interp, Obj value, Command, variable and timer: they may be made and used only there. Making
// an Interp or an Obj, or calling into an Interp, a Command or a variable, from any other thread
// is refused before Tcl is touched, in every build: it throws threading::WrongThreadError with a
// report that names the call, and the interpreter goes on as before. A destructor, which cannot
// throw, writes that report to standard error instead and leaves what Tcl holds as it is. The
// one thing other threads may do is hand a callable to that thread through a Poster (or
// Interp::post), which stays safe to use after the interpreter is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gui/missing_component.hpp"

struct Tcl_Interp;
struct Tcl_Obj;

namespace gui::tk {

// A Tcl command failed; the message is Tcl's.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One counted reference to a Tcl value. Made from a C++ value it is always one word: a text is
// taken literally, a vector becomes a proper list. UTF-8 texts round-trip exactly, embedded NUL
// bytes included.
class Obj {
 public:
  Obj();  // the empty text
  Obj(const char* s);
  Obj(std::string_view s);
  Obj(const std::string& s) : Obj(std::string_view(s)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Obj(T v)
      : Obj(from_wide(static_cast<long long>(v))) {}
  Obj(double v);
  Obj(bool) = delete;  // keeps stray pointers from turning into numbers
  Obj(const std::vector<std::string>& items);
  Obj(const std::vector<Obj>& items);

  // Takes a new reference to an existing value.
  static Obj wrap(Tcl_Obj* obj);
  static Obj list(std::initializer_list<Obj> items);

  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return _obj; }

  std::string str() const;
  int to_int() const;                           // throws TclError when the value is not an integer
  long long to_wide() const;                    // likewise
  double to_double() const;                     // likewise for a number
  bool to_bool() const;                         // Tcl's boolean forms: 1/0, true/false, yes/no, on/off
  std::vector<Obj> to_list() const;             // throws TclError when not a list
  std::vector<std::string> to_strings() const;  // likewise

 private:
  static Obj from_wide(long long v);
  explicit Obj(Tcl_Obj* obj, bool);  // adopts a fresh value
  Tcl_Obj* _obj = nullptr;
};

namespace detail {
struct Core;
struct CommandRecord;
}  // namespace detail

// A handler gets the words that follow the command's name.
using Handler = std::function<void(const std::vector<std::string>& args)>;

// A C++ callback registered as a Tcl command under a unique name. Move-only; the Tcl command is
// deleted with the handle (or with the interpreter, whichever goes first).
class Command {
 public:
  Command() = default;
  Command(Command&&) noexcept = default;
  Command& operator=(Command&& other) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  const std::string& name() const { return _name; }
  explicit operator bool() const { return !_name.empty(); }

  // The script that calls the command with `extra` as further words, as a proper list: for
  // -command options, `wm protocol`, and `bind` with %-fields ("%W", "%d"), each of which Tk
  // substitutes as one separately quoted word.
  Obj script(std::initializer_list<std::string_view> extra = {}) const;

  // Deletes the Tcl command now.
  void reset();

 private:
  friend class Interp;
  // The handle lets go; from a thread that does not own the interpreter the Tcl command is
  // left in place (a destructor cannot refuse by throwing).
  void drop(const char* what) noexcept;
  void delete_command() noexcept;
  std::shared_ptr<detail::Core> _core;
  std::shared_ptr<detail::CommandRecord> _record;
  std::string _name;
};

using TimerId = std::uint64_t;

// Hands callables to the interpreter's thread. Copyable, usable from any thread, and safe to
// keep after the interpreter is gone.
class Poster {
 public:
  Poster() = default;
  // Queues `fn` to run on the event loop after everything posted before it. Answers false, and
  // drops `fn`, once the root window is destroyed, the loop has ended or the interpreter is gone.
  // A callable still queued at that moment is dropped too and never runs. An empty `fn` is
  // refused as well.
  bool post(std::function<void()> fn) const;

 private:
  friend class Interp;
  explicit Poster(std::shared_ptr<detail::Core> core) : _core(std::move(core)) {}
  std::shared_ptr<detail::Core> _core;
};

// One Tcl interpreter with Tk loaded, and its event loop.
class Interp {
 public:
  // Loads Tcl and Tk on the calling thread. Throws gui::MissingComponentError when the toolkit
  // cannot be loaded (no display, or its initialisation fails).
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const;

  // Runs one command from its words at global level and answers its result; throws TclError.
  Obj call(std::initializer_list<Obj> words);
  Obj call(std::span<const Obj> words);

  Command command(Handler fn);
  Command command(std::function<void()> fn);

  // Runs `fn` once after `ms` milliseconds by the steady clock, so that a step of the wall clock
  // neither holds it back nor fires it early; cancel() before then stops it. cancel() answers
  // whether the timer was still pending. Timers due at the same time run in the order made.
  TimerId after(int ms, std::function<void()> fn);
  bool cancel(TimerId id);

  Poster poster() const;
  bool post(std::function<void()> fn) const { return poster().post(std::move(fn)); }

  // Runs the event loop until the root window is destroyed; then later posts are refused and
  // queued ones dropped.
  void run();
  // Handles every pending event without waiting (like Tk's `update`).
  void update();
  bool root_exists() const;
  // Destroys the root window; nothing happens when it is already gone.
  void destroy_root();

  // Where reports of failed callbacks go: each report is the message followed by Tcl's trace.
  // The default writes "Exception in Tk callback" and the report to standard error. An empty
  // function restores the default.
  void set_error_sink(std::function<void(const std::string& report)> sink);

 private:
  friend class Var;
  std::shared_ptr<detail::Core> _core;
};

// A Tk variable under a unique global name, for -textvariable and -variable options. The
// variable is unset when the handle goes.
class Var {
 public:
  Var(Var&&) noexcept = default;
  Var& operator=(Var&& other) noexcept;
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var();

  const std::string& name() const { return _name; }

 protected:
  // The value becomes a Tcl object only once the caller is known to own the interpreter: even
  // making one on another thread touches Tcl.
  template <class V>
  Var(Interp& interp, const V& value) : Var(interp) {
    set_value(value);
  }
  template <class V>
  void set_value(const V& value) {
    check_owner();
    set_obj(Obj(value));
  }
  Obj get_obj() const;  // throws TclError when the variable has been unset
  void set_obj(const Obj& value);

 private:
  explicit Var(Interp& interp);
  void check_owner() const;
  // Unsets the variable; from a thread that does not own the interpreter it is left set.
  void release() noexcept;
  std::shared_ptr<detail::Core> _core;
  std::string _name;
};

class StringVar : public Var {
 public:
  explicit StringVar(Interp& interp, std::string_view value = {}) : Var(interp, value) {}
  std::string get() const { return get_obj().str(); }
  void set(std::string_view value) { set_value(value); }
};

class BoolVar : public Var {
 public:
  BoolVar(Interp& interp, bool value) : Var(interp, value ? 1 : 0) {}
  bool get() const { return get_obj().to_bool(); }  // throws TclError on a non-boolean value
  void set(bool value) { set_value(value ? 1 : 0); }
};

// Points TCL_LIBRARY and TK_LIBRARY at the folders "tcl" and "tk" in `exe_dir`, each only when
// that folder exists (see the source for why). The interpreter does it for the executable's
// folder just before Tcl is first set up, and not earlier: the system's own wish that a warning
// box runs before then keeps its own scripts.
void point_script_libraries(const std::filesystem::path& exe_dir);

}  // namespace gui::tk
