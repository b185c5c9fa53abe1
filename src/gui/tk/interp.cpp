// The interpreter, its commands, variables, hand-over and event loop; its timers are in timers.cpp.

#include <sys/eventfd.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "gui/tk/detail.hpp"
#include "gui/tk/tk.hpp"
#include "platform/this_process.hpp"

namespace gui::tk {

namespace detail {

namespace {

std::once_flag tcl_once;

// The thread that set Tcl up.
threading::ThreadOwner& tcl_owner() {
  static threading::ThreadOwner owner;
  return owner;
}

}  // namespace

void ensure_tcl() {
  std::call_once(tcl_once, [] {
    tcl_owner().take();
    const std::optional<std::filesystem::path> exe = platform::executable_path();
    if (exe) point_script_libraries(exe->parent_path());
    // Tcl reads TCL_LIBRARY while it sets up its encodings here, so the folders are set first.
    Tcl_FindExecutable(exe ? exe->c_str() : nullptr);
  });
}

void tcl_thread_only(const char* what) {
  ensure_tcl();
  tcl_owner().check(what);
}

Tcl_Encoding utf8_encoding() {
  ensure_tcl();
  static const Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
  return encoding;
}

}  // namespace detail

// A shipped copy of the script libraries sits in "tcl" and "tk" beside the executable. Each
// variable is set only when its folder is there, so a build or install without them keeps
// whatever the environment says and otherwise Tcl's and Tk's own compiled-in locations. Tcl and
// Tk also go on to those locations when the variable names a folder without usable scripts, so
// a stray empty folder does not stop the toolkit from loading either.
void point_script_libraries(const std::filesystem::path& exe_dir) {
  static constexpr std::pair<const char*, const char*> kFolders[] = {{"tcl", "TCL_LIBRARY"}, {"tk", "TK_LIBRARY"}};
  for (const auto& [folder, variable] : kFolders) {
    std::error_code ec;
    const auto dir = std::filesystem::absolute(exe_dir / folder, ec);
    if (!ec && std::filesystem::is_directory(dir, ec)) ::setenv(variable, dir.c_str(), 1);
  }
}

namespace {

using detail::CommandRecord;
using detail::Core;

std::atomic<std::uint64_t> name_counter{0};

std::string unique_name(const char* prefix) { return prefix + std::to_string(++name_counter); }

std::string take_result(Tcl_Interp* ip) {
  std::string msg = Obj::wrap(Tcl_GetObjResult(ip)).str();
  Tcl_ResetResult(ip);
  return msg;
}

// --- reports of failed callbacks -------------------------------------------------------------

void deliver_report(Core& core, const std::string& report) {
  if (core.error_sink) {
    try {
      core.error_sink(report);
      return;
    } catch (...) {
      // A failing sink must not take the loop down; the report still goes out below.
    }
  }
  std::fprintf(stderr, "Exception in Tk callback\n%s\n", report.c_str());
  std::fflush(stderr);
}

// The interpreter's background error handler: called by Tcl with the message and the return
// options of an error that no caller was there to receive.
int bgerror_proc(ClientData cd, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  auto& core = *static_cast<Core*>(cd);
  std::string report = objc > 1 ? Obj::wrap(objv[1]).str() : std::string("unknown error");
  if (objc > 2) {
    Tcl_Obj* info = nullptr;
    Obj key("-errorinfo");
    if (Tcl_DictObjGet(nullptr, objv[2], key.get(), &info) == TCL_OK && info != nullptr) {
      std::string trace = Obj::wrap(info).str();
      if (!trace.empty()) report = std::move(trace);
    }
  }
  deliver_report(core, report);
  return TCL_OK;
}

// Hands a failure of our own C++ callable to the toolkit's report of callback errors.
void report_failure(Core& core, const std::string& message) {
  Tcl_Interp* ip = core.interp;
  if (ip == nullptr) {
    deliver_report(core, message);
    return;
  }
  Tcl_ResetResult(ip);
  Obj msg(message);
  Tcl_SetObjResult(ip, msg.get());
  Tcl_AddErrorInfo(ip, "\n    (in a C++ callback)");
  Tcl_BackgroundException(ip, TCL_ERROR);
  Tcl_ResetResult(ip);
}

}  // namespace

void detail::run_reported(Core& core, std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_failure(core, e.what());
  } catch (...) {
    report_failure(core, "unknown C++ exception");
  }
}

namespace {

// --- commands --------------------------------------------------------------------------------

int command_proc(ClientData cd, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) {
  // A copy, so that the handler survives its command being deleted while it runs.
  std::shared_ptr<CommandRecord> record = *static_cast<std::shared_ptr<CommandRecord>*>(cd);
  try {
    std::vector<std::string> args;
    args.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i) args.push_back(Obj::wrap(objv[i]).str());
    record->fn(args);
    Tcl_ResetResult(ip);
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_ResetResult(ip);
    Tcl_SetObjResult(ip, Obj(e.what()).get());
  } catch (...) {
    Tcl_ResetResult(ip);
    Tcl_SetObjResult(ip, Obj("unknown C++ exception").get());
  }
  return TCL_ERROR;
}

void command_deleted(ClientData cd) {
  auto* holder = static_cast<std::shared_ptr<CommandRecord>*>(cd);
  (*holder)->token = nullptr;
  delete holder;
}

// --- hand-over from other threads ----------------------------------------------------------
//
// Posts wait in the Core's own queue. The first post into a queue that no drain is on its way
// for writes to the Core's eventfd, which the interpreter's thread watches with a Tcl file
// handler; the handler arms a timer of 0 ms, and the timer runs the posts queued so far, one at
// a time. Posting thus calls nothing of Tcl on the posting thread: Tcl would give that thread a
// per-thread allocator cache that is never handed back, about 16 kB for every one-shot worker.
// Going through a timer lets window events and other timers take turns with a flood of posts
// instead of being starved by it, and taking one post at a time lets a nested loop inside a
// post (a modal message box) go on running later posts.

void drain(Core& core) {
  core.drain_timer = 0;
  std::size_t budget = 0;
  {
    std::lock_guard lock(core.mutex);
    core.armed = false;  // posts from now on arm the next drain
    budget = core.pending.size();
  }
  for (; budget > 0; --budget) {
    std::function<void()> fn;
    {
      std::lock_guard lock(core.mutex);
      // Stops when the root went meanwhile, or when a nested drain took the rest.
      if (!core.accepting || core.pending.empty()) break;
      fn = std::move(core.pending.front());
      core.pending.pop_front();
    }
    detail::run_reported(core, fn);
  }
}

// A drain is due: a post armed it and no timer for it is pending yet.
bool drain_due(Core& core) {
  if (core.interp == nullptr || core.drain_timer != 0) return false;
  std::lock_guard lock(core.mutex);
  return core.armed && core.accepting;
}

// Takes the wake-up off the descriptor. Non-blocking: one already taken reads nothing.
void take_wake_up(Core& core) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(core.wake_fd.get(), &count, sizeof count);
}

void arm_drain(Core& core) {
  take_wake_up(core);
  core.drain_timer = detail::add_timer(core, std::chrono::milliseconds::zero(), [&core] { drain(core); });
}

// Wakes a waiting loop. A post is serviced like a timer of 0 ms, so only loops that take timer
// events start its drain. The wake-up is taken whether a drain is due or not: one left on the
// descriptor (a post just before the root went) would keep it readable, and every loop would
// spin on it without ever waiting.
void wake_file_proc(ClientData cd, int) {
  auto& core = *static_cast<Core*>(cd);
  if (drain_due(core)) {
    arm_drain(core);
  } else {
    take_wake_up(core);
  }
}

// The same test before and after every wait of a loop that takes timer events, so that posts
// made while the loop was not waiting (or before it ever ran) are seen at once, without the
// round trip through the notifier's thread that the descriptor needs.
void wake_setup_proc(ClientData cd, int flags) {
  if ((flags & TCL_TIMER_EVENTS) == 0) return;
  if (drain_due(*static_cast<Core*>(cd))) {
    Tcl_Time now{0, 0};
    Tcl_SetMaxBlockTime(&now);
  }
}

void wake_check_proc(ClientData cd, int flags) {
  if ((flags & TCL_TIMER_EVENTS) == 0) return;
  auto& core = *static_cast<Core*>(cd);
  if (drain_due(core)) arm_drain(core);
}

// Refuses later posts and drops the queued ones. Their callables are destroyed after the lock
// is released, since a destructor may itself try to post.
void stop_accepting(Core& core) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(core.mutex);
    core.accepting = false;
    core.armed = false;
    dropped.swap(core.pending);
  }
  if (core.drain_timer != 0) {
    detail::cancel_timer(core, core.drain_timer);
    core.drain_timer = 0;
  }
}

// --- the root window -------------------------------------------------------------------------

void root_event_proc(ClientData cd, XEvent* event) {
  if (event->type != DestroyNotify) return;
  auto& core = *static_cast<Core*>(cd);
  core.root_alive = false;
  std::lock_guard lock(core.mutex);
  core.accepting = false;
}

// Tcl keeps its state per thread, so a call from any other thread than the interpreter's own
// would corrupt it silently; it is refused instead, naming the call.
void owner_only(const Core& core, const char* what) { core.owner.check(what); }

// Interpreters that a destructor on the wrong thread had to leave behind, kept alive to the end.
void keep_abandoned(std::shared_ptr<Core> core) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<Core>> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(core));
}

Tcl_Interp* live_interp(const std::shared_ptr<Core>& core) {
  if (!core || core->interp == nullptr) throw TclError("the Tcl interpreter is gone");
  return core->interp;
}

}  // namespace

// --- Interp ----------------------------------------------------------------------------------

Interp::Interp() {
  detail::tcl_thread_only("gui::tk::Interp::Interp");
  Tcl_Interp* ip = Tcl_CreateInterp();
  if (Tcl_Init(ip) != TCL_OK) {
    std::string msg = take_result(ip);
    Tcl_DeleteInterp(ip);
    throw MissingComponentError("Tcl could not be initialised: " + msg);
  }
  if (Tk_Init(ip) != TCL_OK) {
    std::string msg = take_result(ip);
    Tcl_DeleteInterp(ip);
    throw MissingComponentError("Tk could not be loaded: " + msg);
  }
  file_io::Fd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd) {
    const std::string msg = std::system_category().message(errno);
    Tcl_DeleteInterp(ip);
    throw std::runtime_error("cannot make the event loop's wake-up: " + msg);
  }
  file_io::Fd timer_fd;
  try {
    timer_fd = detail::make_timer_fd();
  } catch (...) {
    Tcl_DeleteInterp(ip);
    throw;
  }
  _core = std::make_shared<Core>();
  _core->interp = ip;
  _core->wake_fd = std::move(wake_fd);
  _core->timer_fd = std::move(timer_fd);
  Tcl_CreateFileHandler(_core->wake_fd.get(), TCL_READABLE, wake_file_proc, _core.get());
  Tcl_CreateEventSource(wake_setup_proc, wake_check_proc, _core.get());
  detail::watch_timers(*_core);
  _core->root_alive = true;
  _core->accepting = true;
  Tk_CreateEventHandler(Tk_MainWindow(ip), StructureNotifyMask, root_event_proc, _core.get());
  // Our own handler instead of Tk's, which would open a dialog for every failed callback.
  Tcl_CreateObjCommand(ip, "::kx_bgerror", bgerror_proc, _core.get(), nullptr);
  call({"interp", "bgerror", "", "::kx_bgerror"});
}

Interp::~Interp() {
  Core& core = *_core;
  // From the wrong thread the interpreter is left behind as it is: a destructor cannot refuse
  // by throwing, and deleting it there would corrupt Tcl. Its Core stays too, for the handlers
  // that Tcl still calls with it on the owner's thread.
  if (core.owner.refuse_quietly("gui::tk::Interp::~Interp")) {
    try {
      keep_abandoned(_core);
    } catch (...) {
    }
    return;
  }
  stop_accepting(core);
  detail::unwatch_timers(core);
  Tcl_DeleteEventSource(wake_setup_proc, wake_check_proc, &core);
  Tcl_DeleteFileHandler(core.wake_fd.get());
  {
    // No post writes to it any more (they are refused), but one may still hold the lock.
    std::lock_guard lock(core.mutex);
    core.wake_fd.reset();
  }
  Tcl_Interp* ip = core.interp;
  Tcl_DeleteInterp(ip);  // deletes our commands and, with Tk, the root window
  core.interp = nullptr;
  core.root_alive = false;
}

Tcl_Interp* Interp::raw() const {
  owner_only(*_core, "gui::tk::Interp::raw");
  return _core->interp;
}

Obj Interp::call(std::initializer_list<Obj> words) { return call(std::span<const Obj>(words.begin(), words.size())); }

Obj Interp::call(std::span<const Obj> words) {
  owner_only(*_core, "gui::tk::Interp::call");
  Tcl_Interp* ip = live_interp(_core);
  if (words.empty()) return Obj();
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) objv.push_back(w.get());
  const int rc = Tcl_EvalObjv(ip, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  if (rc == TCL_ERROR) throw TclError(take_result(ip));
  Obj result = Obj::wrap(Tcl_GetObjResult(ip));
  Tcl_ResetResult(ip);
  return result;
}

Command Interp::command(Handler fn) {
  owner_only(*_core, "gui::tk::Interp::command");
  Tcl_Interp* ip = live_interp(_core);
  auto record = std::make_shared<CommandRecord>();
  record->fn = std::move(fn);
  Command cmd;
  cmd._name = unique_name("::kx_cmd");
  auto* holder = new std::shared_ptr<CommandRecord>(record);
  record->token = Tcl_CreateObjCommand(ip, cmd._name.c_str(), command_proc, holder, command_deleted);
  cmd._core = _core;
  cmd._record = std::move(record);
  return cmd;
}

Command Interp::command(std::function<void()> fn) {
  return command(Handler([fn = std::move(fn)](const std::vector<std::string>&) { fn(); }));
}

TimerId Interp::after(int ms, std::function<void()> fn) {
  owner_only(*_core, "gui::tk::Interp::after");
  live_interp(_core);
  return detail::add_timer(*_core, std::chrono::milliseconds(ms), std::move(fn));
}

bool Interp::cancel(TimerId id) {
  owner_only(*_core, "gui::tk::Interp::cancel");
  return detail::cancel_timer(*_core, id);
}

Poster Interp::poster() const { return Poster(_core); }

bool Poster::post(std::function<void()> fn) const {
  if (!_core || !fn) return false;
  // A refused callable is destroyed on return, on the caller's thread, after the lock is freed.
  std::lock_guard lock(_core->mutex);
  if (!_core->accepting) return false;
  _core->pending.push_back(std::move(fn));
  if (!_core->armed) {
    // Written under the lock, so no wake-up can slip in after the interpreter stopped taking
    // posts and closed the descriptor.
    _core->armed = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_core->wake_fd.get(), &one, sizeof one);
  }
  return true;
}

void Interp::run() {
  owner_only(*_core, "gui::tk::Interp::run");
  while (_core->root_alive && _core->interp != nullptr) Tcl_DoOneEvent(0);
  stop_accepting(*_core);
  // Idle work still pending includes the reports of callbacks that failed as the root went.
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
  }
}

void Interp::update() {
  owner_only(*_core, "gui::tk::Interp::update");
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

bool Interp::root_exists() const {
  owner_only(*_core, "gui::tk::Interp::root_exists");
  return _core->root_alive;
}

void Interp::destroy_root() {
  owner_only(*_core, "gui::tk::Interp::destroy_root");
  if (!_core->root_alive || _core->interp == nullptr) return;
  try {
    // Idle work the toolkit queued for itself (the themed widgets' theme-change pass) must run
    // while the application still exists; after the destroy it could only fail.
    call({"update", "idletasks"});
  } catch (const TclError&) {
  }
  try {
    call({"destroy", "."});
  } catch (const TclError&) {
    // Already on its way out.
  }
}

void Interp::set_error_sink(std::function<void(const std::string&)> sink) {
  owner_only(*_core, "gui::tk::Interp::set_error_sink");
  _core->error_sink = std::move(sink);
}

// --- Command ---------------------------------------------------------------------------------

Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    drop("gui::tk::Command::operator=");
    _core = std::move(other._core);
    _record = std::move(other._record);
    _name = std::move(other._name);
    other._name.clear();
  }
  return *this;
}

Command::~Command() { drop("gui::tk::Command::~Command"); }

void Command::reset() {
  if (_core) owner_only(*_core, "gui::tk::Command::reset");
  delete_command();
}

void Command::drop(const char* what) noexcept {
  if (_core && _core->owner.refuse_quietly(what)) {
    _record.reset();
    _core.reset();
    _name.clear();
    return;
  }
  delete_command();
}

void Command::delete_command() noexcept {
  if (_record && _record->token != nullptr && _core && _core->interp != nullptr) {
    Tcl_DeleteCommandFromToken(_core->interp, _record->token);
  }
  _record.reset();
  _core.reset();
  _name.clear();
}

Obj Command::script(std::initializer_list<std::string_view> extra) const {
  std::vector<Obj> words;
  words.reserve(extra.size() + 1);
  words.emplace_back(_name);
  for (auto w : extra) words.emplace_back(w);
  return Obj(words);
}

// --- Var -------------------------------------------------------------------------------------

Var::Var(Interp& interp) : _core(interp._core), _name(unique_name("::kx_var")) { check_owner(); }

void Var::check_owner() const {
  if (_core) owner_only(*_core, "gui::tk::Var::set");
}

Var& Var::operator=(Var&& other) noexcept {
  if (this != &other) {
    release();
    _core = std::move(other._core);
    _name = std::move(other._name);
    other._name.clear();
  }
  return *this;
}

Var::~Var() { release(); }

void Var::release() noexcept {
  if (_core && _core->owner.refuse_quietly("gui::tk::Var::release")) {
    _core.reset();
    _name.clear();
    return;
  }
  if (_core && _core->interp != nullptr && !_name.empty()) {
    Tcl_UnsetVar2(_core->interp, _name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  }
  _core.reset();
  _name.clear();
}

Obj Var::get_obj() const {
  if (_core) owner_only(*_core, "gui::tk::Var::get");
  Tcl_Interp* ip = live_interp(_core);
  Tcl_Obj* value = Tcl_GetVar2Ex(ip, _name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) throw TclError(take_result(ip));
  return Obj::wrap(value);
}

void Var::set_obj(const Obj& value) {
  if (_core) owner_only(*_core, "gui::tk::Var::set");
  Tcl_Interp* ip = live_interp(_core);
  if (Tcl_SetVar2Ex(ip, _name.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(take_result(ip));
  }
}

}  // namespace gui::tk
