#pragma once
// Internals of the notification-area icon, shared by its source files.
//
// Two kinds of state live here. What callers ask for (title, image, menu, visibility, stop)
// is stored under `m` from any thread; while the loop runs, a store schedules one `sync` on
// the icon's context, which publishes the change on the bus. Everything under "loop thread
// only" is touched by the thread inside run() and nowhere else.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/thread_owner.hpp"
#include "gui/tray_icon/balloons.hpp"
#include "gui/tray_icon/glib_holders.hpp"
#include "gui/tray_icon/tray_icon.hpp"

namespace gui::tray_icon::detail {

inline constexpr const char* ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* MENU_PATH = "/MenuBar";
inline constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
inline constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
inline constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
inline constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
inline constexpr const char* APP_NAME = "Kestrix Server Manager";

// org.freedesktop.DBus.RequestName: the flag and the answer we use.
inline constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
inline constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
inline constexpr guint32 NAME_REPLY_EXISTS = 3;
// The item's name is made from our PID, which a process in another PID namespace on the same
// bus may share: so many numbers are tried before the name counts as taken.
inline constexpr int BUS_NAME_TRIES = 16;

const logging::Logger& log();

// What ends a thread of the facility (an exception its work let out): said on standard error
// and as an ERROR record of the facility; the thread ends, the process goes on.
void report_thread_end(const std::string& thread_name, const std::exception* e);

// The one catch-all of every callback GLib calls: an exception unwinding through GLib's C
// frames would end the process, so it ends here, reported as an ERROR record of the facility.
void report_callback_failure(const char* where) noexcept;
template <class F>
void guarded(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_callback_failure(where);
  }
}

// Text safe to put into a D-Bus string (invalid UTF-8 is replaced, never rejected).
std::string valid_utf8(const std::string& s);

// A private connection to the session bus named in the environment, opened within
// `timeout`. A private one, so that closing it takes our names and objects off the bus at
// once and a bus that goes away never ends the process. Its "closed" signal is emitted on
// `on` (the caller's loop), or on a context nobody runs. Throws MissingSessionBusError.
GDBusConnection* open_session_bus(std::chrono::duration<double> timeout, GMainContext* on = nullptr);
// For the availability check and the icon's own connection. A loaded machine (a session just
// starting, say) can take seconds to answer; a bus that never answers is rare.
constexpr std::chrono::duration<double> BUS_CONNECT_TIMEOUT_S{10.0};
void close_bus(GDBusConnection* conn);

// One drawn menu entry, as the host sees it.
struct EntryProps {
  bool separator = false;
  std::string label;  // the text as shown (not yet escaped for mnemonics)
  bool enabled = true;
  bool is_default = false;
  bool operator==(const EntryProps&) const = default;
};

struct Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string name, RgbaImage image, std::string title, Menu menu);

  // ---- stored requests, guarded by m
  mutable std::mutex m;
  const std::string name;
  RgbaImage image;
  std::string title;
  std::shared_ptr<const Menu> menu;
  bool visible = false;
  bool menu_refresh = false;  // update_menu() asked for texts again
  bool sync_pending = false;
  bool stopped = false;
  bool running = false;  // a run() has the loop, from its first check to its end
  std::chrono::duration<double> host_wait{5.0};
  std::chrono::duration<double> answer_wait{25.0};
  Icon* owner = nullptr;
  // Threads inside a callback that was handed the icon; its destructor waits for them.
  std::vector<std::thread::id> in_callbacks;
  std::condition_variable callbacks_done;
  // The thread inside run() (from its start): the only one that may touch the loop's state.
  threading::ThreadOwner loop_owner;
  void check_loop_thread() const { loop_owner.check("the tray icon's loop state"); }
  const std::shared_ptr<Balloons> balloons = std::make_shared<Balloons>();
  GMainContext* ctx = nullptr;  // set while the loop runs
  GMainLoop* loop = nullptr;

  // Runs fn on the icon's loop if it is running (always later, never inside the caller);
  // otherwise drops it. Holds the Impl alive until fn has run or been dropped.
  void post_locked(std::function<void(Impl&)> fn);
  void request_sync_locked();
  // Calls fn with the icon unless it is gone; the icon is not destroyed before fn returns.
  void with_icon(const std::function<void(Icon&)>& fn);

  // ---- loop thread only
  GDBusConnection* conn = nullptr;
  std::string bus_name;
  guint item_reg = 0;
  guint menu_reg = 0;
  gulong closed_handler = 0;
  std::optional<std::string> bus_closed;  // why the session bus went, once it has
  guint watch_id = 0;
  bool watcher_there = false;  // the watcher's name has an owner
  Source deadline;
  bool host_wait_over = false;
  // The wait for the present watcher's first answer, and whether it has run out.
  Source answer_deadline;
  bool answer_overdue = false;
  // The registration on its way: its call (cancelled when another replaces it or run() ends)
  // or the pause before it is sent again.
  Object<GCancellable> cancel;
  Source retry;
  guint64 registration = 0;
  bool registering = false;
  bool registered = false;
  bool registered_once = false;
  std::optional<std::string> start_error;
  std::function<void(Icon&)> setup;
  std::function<void(Icon&)> no_host_yet;
  std::chrono::duration<double> host_wait_now{5.0};
  std::chrono::duration<double> answer_wait_now{25.0};

  std::string pub_title;
  RgbaImage pub_image;
  bool pub_visible = false;
  std::shared_ptr<const Menu> pub_menu;
  std::vector<EntryProps> pub_entries;
  guint32 revision = 1;

  void sync();  // publishes what callers stored since the last sync
  void fail_start(std::string message);
  void emit(const char* path, const char* iface, const char* signal, GVariant* args);
};

// item.cpp
guint register_item(Impl& impl, GError** error);
void item_changed(Impl& impl, bool title, bool image, bool status);
// menu.cpp
guint register_menu(Impl& impl, GError** error);
// Draws the menu again (text callbacks called) and tells the host what changed.
void redraw_menu(Impl& impl, bool announce);
// Runs the action of entry `index` of the published menu, later on the loop.
void run_entry_later(Impl& impl, std::size_t index);
// Calls fn(icon) on a thread of its own (named `thread_name`), unless the icon is gone.
void call_on_own_thread(Impl& impl, const char* thread_name, std::function<void(Icon&)> fn);
std::optional<std::size_t> default_entry(const Impl& impl);
// icon.cpp: the Impl behind an icon, for its own tests.
Impl& impl_of(Icon& icon);
// watcher.cpp
void watch_host(Impl& impl);
void unwatch_host(Impl& impl);

}  // namespace gui::tray_icon::detail
