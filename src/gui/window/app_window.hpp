#pragma once
// The manager window: one object that owns the Tk interpreter and its root window, the
// configuration and backend records, the locks and events its threads share, the latest poll
// snapshot, the live log tail and the performance chart's sample queues.
//
// Threads: the constructing thread (the main thread) runs the event loop and alone touches
// widgets and Tk variables. The poll thread and the one-shot workers reach it only through
// _ui(), other modules' threads through post(). Workers are detached, but the object waits for
// the ones still running when it is destroyed, since they use it; run_gui keeps its window
// until the process ends instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "common/event.hpp"
#include "common/holder.hpp"
#include "common/json.hpp"
#include "gui/tk/tk.hpp"
#include "gui/window/log_file_labels.hpp"
#include "gui/window/window_fonts.hpp"
#include "monitor_config.hpp"
#include "platform/local_time.hpp"
#include "server_backend/server_backend.hpp"

namespace gui {

namespace detail {
inline constexpr int LOG_TAIL = 400;
inline constexpr std::chrono::duration<double> POLL_INTERVAL_S{15.0};
inline constexpr std::size_t HISTORY_LEN = 120;
inline constexpr int HIST_POLL_EVERY = 2;
// Most lines the LOGS view keeps when appending: a log that grows fast would otherwise fill
// memory for as long as the window runs.
inline constexpr long long LOG_VIEW_MAX_LINES = 50000;
}  // namespace detail

inline constexpr const char* BG = "#101827";
inline constexpr const char* FG = "#e5e7eb";
inline constexpr const char* ACCENT_CPU = "#4fc3f7";
inline constexpr const char* ACCENT_MEM = "#81c784";
inline constexpr const char* GRID = "#273449";

// Ordered (key, text) entries, as the server backend's metric and API readers give them.
using TextMapping = server_backend::TextMapping;

using Event = threading::Event;

// A queue that keeps at most `capacity` elements; appending to a full one drops the oldest.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : _capacity(capacity) {}
  void push_back(T value) {
    if (_capacity == 0) return;
    if (_items.size() == _capacity) _items.pop_front();
    _items.push_back(std::move(value));
  }
  std::size_t size() const { return _items.size(); }
  std::size_t capacity() const { return _capacity; }
  bool empty() const { return _items.empty(); }
  const std::deque<T>& items() const { return _items; }
  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }

 private:
  std::size_t _capacity;
  std::deque<T> _items;
};

// A local date and time, as shown in the status bar and on the PERFORMANCE tab.
using LocalDateTime = platform::LocalTime;

// One poll cycle's findings. Every key may be missing (a cycle cut short by a failure stores
// only what it got); readers give each missing key its own default. Never changed once stored.
struct Snapshot {
  std::optional<std::string> status;
  std::optional<bool> health_ok;
  std::optional<std::string> health;
  std::optional<std::string> health_url;
  std::optional<std::string> auto_restart;
  std::optional<TextMapping> sys;
  std::optional<TextMapping> proc;
  std::optional<std::vector<server_backend::PortListener>> ports;
  std::optional<std::vector<std::string>> log_names;
  std::optional<TextMapping> api;
  std::optional<TextMapping> info;
  std::optional<std::vector<json::Value>> hist;
  std::optional<std::string> error;
  std::optional<long long> poll_ms;
  std::optional<LocalDateTime> at;

  // True for the snapshot that exists before the first cycle has stored one.
  bool empty() const;
};

// The window's modal dialogs. Tk's message boxes by default; tests put in their own so that
// nothing waits for a click.
struct Dialogs {
  std::function<void(const std::string& title, const std::string& text)> info;
  std::function<void(const std::string& title, const std::string& text)> warning;
  std::function<void(const std::string& title, const std::string& text)> error;
  // Yes/no question; `warning_icon` asks for the warning icon instead of the question mark.
  // "No" is the default button: both questions guard something destructive.
  std::function<bool(const std::string& title, const std::string& text, bool warning_icon)> ask_yes_no;
};

struct WindowOptions {
  std::function<void()> on_close;  // none: closing the window ends the event loop
  bool start_minimized = false;
};

class ServerManagerWindow {
 public:
  // Throws MissingComponentError when Tk cannot be loaded; lets failures of the configuration
  // read and of backend detection through.
  explicit ServerManagerWindow(WindowOptions options = {});
  // Sets the closing event, then waits for this window's worker threads that still run.
  ~ServerManagerWindow();
  ServerManagerWindow(const ServerManagerWindow&) = delete;
  ServerManagerWindow& operator=(const ServerManagerWindow&) = delete;

  // --- what other modules use ------------------------------------------------------------
  // Runs the event loop on the constructing thread until the window is closed or destroyed.
  void run();
  // UI thread: maps the window, raises it and gives it the focus.
  void show();
  // UI thread: ends the window for good; run() returns.
  void destroy();
  // Any thread: hands `fn` to the UI thread, in order. Answers false, and drops `fn`, once the
  // root window is gone. Unlike _ui it still runs while the window is closing.
  bool post(std::function<void()> fn);
  // UI thread: the open actions the tray's menu shares with the window.
  void _open_hub();
  void _open_settings();
  void _open_logs_dir();

 private:
  // Tests and benchmarks reach the rest through this probe (tests/gui/window_probe.hpp).
  friend class WindowProbe;

  // --- lifecycle -------------------------------------------------------------------------
  void _on_close();
  // Hands `fn` to the UI thread; dropped when closing or when it cannot be scheduled.
  void _ui(std::function<void()> fn);
  void _set_status_bar(const std::string& msg);
  server_backend::ServerBackend _current_backend() const;

  // --- layout ----------------------------------------------------------------------------
  void _build_ui();
  void _build_status();
  void _build_logs();
  void _build_perf();
  void _build_ports();
  void _build_diag();
  void _build_docker();
  void _build_service();
  void _build_about();

  // --- poll worker and snapshot ----------------------------------------------------------
  void _poll_worker();
  void _request_refresh();
  void _render_snapshot();

  // --- STATUS and SERVICE tabs -----------------------------------------------------------
  void _render_status(const Snapshot& snap);
  void _render_service(const Snapshot& snap);

  // --- log viewer and live tail ----------------------------------------------------------
  void _reset_log_tail();
  void _toggle_log_tail();
  void _schedule_log_tail();
  void _read_log_async(bool full);
  void _render_log(const std::string& mode, const std::string& text);

  // --- browser, folder and clipboard (the tray's three are above) -------------------------
  void _open_path(const std::filesystem::path& path);
  void _open_data();
  void _open_install();
  void _open_config();
  void _copy_logs_path();

  // --- helpers for every tab -------------------------------------------------------------
  // Starts a detached background thread running `body`, named `name` on the OS thread (cut
  // to 15 characters; with an empty name it keeps the name of the thread that starts it). An
  // exception out of `body` ends only that thread. The destructor waits for these threads.
  // Throws std::system_error when no thread can be started (at the process limit, say).
  void _start_thread(const std::string& name, std::function<void()> body);
  // A Tcl command running `fn` on the UI thread, kept alive as long as the window; answers
  // the script for -command options and bindings.
  tk::Obj _callback(std::function<void()> fn);
  // Replaces the whole content of a text widget: delete "1.0" to the end, insert at the end.
  void _replace_text(const std::string& widget, const std::string& text);
  void _set_label_text(const std::string& label, const std::string& text);
  // A row of buttons: a themed frame `row` packed fill x (and `row_pack`), its buttons packed
  // side left, the first with padx (0, 6), the others with padx 4.
  struct ButtonSpec {
    const char* name;
    const char* text;
    std::function<void()> fn;
  };
  void _button_row(const std::string& row, std::initializer_list<tk::Obj> row_pack, std::vector<ButtonSpec> buttons);

  // --- fields, in the order the constructor makes them ------------------------------------
  // The interpreter comes first: loading Tk is the constructor's first step, and it makes the
  // root window ".". Other threads only post to it (root.poster()).
  tk::Interp root;
  tk::Poster _poster;  // root's, for the hand-over from other threads
  std::function<void()> _on_close_cb;
  // Read by every thread, never written after construction.
  const monitor_config::MonitorConfig cfg;
  server_backend::ServerBackend backend;
  mutable std::mutex _backend_lock;
  Event _closing;
  Event _poll_wake;
  Event _redetect_backend;
  // Replaced whole by the poll thread; readers take the reference and never see a change.
  threading::Holder<const Snapshot> _snapshot;
  std::optional<tk::TimerId> _log_tail_job;
  std::uint64_t _log_offset = 0;
  std::mutex _log_lock;
  BoundedQueue<double> _cpu_history{detail::HISTORY_LEN};
  BoundedQueue<double> _mem_history{detail::HISTORY_LEN};
  BoundedQueue<json::Value> _seen_history_ts{2 * detail::HISTORY_LEN};
  std::binary_semaphore _action_busy{1};
  Event _docker_wanted;
  std::optional<tk::BoolVar> _live_tail;

  // The families the widgets ask for; chosen by _build_ui before it makes them.
  WindowFonts _fonts;

  // Widgets (Tk path names) and their variables.
  std::optional<tk::StringVar> status_var;
  std::string _nb;
  std::string _tab_status, _tab_logs, _tab_perf, _tab_ports, _tab_diag, _tab_docker, _tab_service, _tab_about;
  std::string status_text;
  std::optional<tk::StringVar> log_file_var;
  std::string _log_combo;
  // What the chooser lists and which file each of its texts stands for: log_file_var holds a
  // label, never a file's own name. UI thread only.
  LogFileLabels _log_labels;
  std::optional<tk::StringVar> log_level_var;
  std::optional<tk::StringVar> log_search_var;
  std::string log_text;
  // card key ("cpu", "mem", "disk", "proc") -> (value label, sub-text label)
  std::map<std::string, std::pair<std::string, std::string>> _perf_cards;
  std::string perf_canvas;
  std::string perf_text;
  std::string _perf_updated;
  std::string ports_tree;
  std::string _ports_hint;
  std::vector<server_backend::PortListener> _port_listeners;
  std::string diag_text;
  std::string docker_status_text;
  std::string docker_log_text;
  std::string service_text;

  Dialogs dialogs;

  // Log reads run one at a time, each from the offset the one before it stored, so no line is
  // shown twice or out of order. A read asked for while one runs is kept here (a full read
  // wins over a timed one) and starts when the running read's result has arrived; a running
  // read's result is not shown when a full read waits, since that one replaces the view.
  // UI thread only.
  bool _log_read_running = false;
  std::optional<bool> _log_read_pending;  // the waiting read: full or not
  // The end of one read, on the UI thread: (mode, filtered text), or nothing when it failed.
  void _log_read_done(std::optional<std::pair<std::string, std::string>> result);

  // =====================================================================================
  // PERFORMANCE tab and chart, server actions and PORTS tab, debug archive, DIAGNOSTICS and
  // DOCKER tabs. Defined in app_window_perf.cpp, app_window_actions.cpp,
  // app_window_export.cpp and app_window_diag.cpp; their fields belong in this block too.
  // -------------------------------------------------------------------------------------
  void _render_perf(const Snapshot& snap);
  void _redraw_chart();

  void _start();
  void _stop();
  void _restart();
  void _force_stop();
  void _check_health();
  void _run_action(std::function<server_backend::ActionResult()> fn, const std::string& label);
  void _after_action(const std::string& label, bool ok, const std::string& msg);
  void _kill_selected_listener();
  void _render_ports(const Snapshot& snap);

  void _debug_pack();

  void _run_diag();
  void _show_diag(const std::vector<std::string>& lines);
  void _on_tab_changed();
  void _refresh_docker_async();
  void _refresh_docker_logs_async();
  void _show_docker_status(const std::vector<std::string>& lines);
  void _show_docker_logs(const std::string& body);
  // =====================================================================================

  // Last: the poll thread starts once everything above exists.
  bool _poll_thread = false;  // started; the thread itself is detached

  struct Workers {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Workers> _workers = std::make_shared<Workers>();
  std::vector<tk::Command> _commands;
};

// Builds the window and runs it until it is closed. The window is kept, not destroyed: its
// destructor would wait for the workers still running, and the process is about to end.
void run_gui(bool start_minimized = false, std::function<void()> on_close = {});

}  // namespace gui
