// The window object: construction, hand-over to the UI thread, closing, hiding, showing,
// running, and the helpers every tab uses.

#include "gui/window/app_window.hpp"

#include <algorithm>
#include <system_error>

#include "common/named_thread.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

// --- small types -------------------------------------------------------------------------

bool Snapshot::empty() const {
  return !status && !health_ok && !health && !health_url && !auto_restart && !sys && !proc && !ports && !log_names &&
         !api && !info && !hist && !error && !poll_ms && !at;
}

namespace {

// Tk's standard message boxes. Texts go in as separate words, so nothing in them is run.
Dialogs tk_dialogs(tk::Interp& interp) {
  auto box = [&interp](const char* icon, const std::string& title, const std::string& text) {
    try {
      interp.call({"tk_messageBox", "-parent", ".", "-icon", icon, "-type", "ok", "-title", title, "-message", text});
    } catch (const tk::TclError&) {
      // The root is gone: nothing left to show the box over.
    }
  };
  Dialogs d;
  d.info = [box](const std::string& title, const std::string& text) { box("info", title, text); };
  d.warning = [box](const std::string& title, const std::string& text) { box("warning", title, text); };
  d.error = [box](const std::string& title, const std::string& text) { box("error", title, text); };
  d.ask_yes_no = [&interp](const std::string& title, const std::string& text, bool warning_icon) {
    try {
      const auto answer = interp.call({"tk_messageBox", "-parent", ".", "-icon", warning_icon ? "warning" : "question",
                                       "-type", "yesno", "-default", "no", "-title", title, "-message", text});
      return answer.str() == "yes";
    } catch (const tk::TclError&) {
      return false;
    }
  };
  return d;
}

}  // namespace

// --- construction --------------------------------------------------------------------------

ServerManagerWindow::ServerManagerWindow(WindowOptions options)
    : root(),  // loads Tk and makes the root window; MissingComponentError when it cannot
      _on_close_cb(std::move(options.on_close)),
      cfg(monitor_config::load_monitor_config()),
      backend(server_backend::detect_backend(cfg)) {
  _poster = root.poster();
  _live_tail.emplace(root, true);
  dialogs = tk_dialogs(root);

  root.call({"wm", "title", ".", "Kestrix Server Manager"});
  root.call({"wm", "geometry", ".", "980x680"});
  root.call({"wm", "minsize", ".", 760, 520});

  std::error_code ec;
  const auto icon = cfg.install_dir / "kestrix.ico";
  if (std::filesystem::is_regular_file(icon, ec)) {
    try {
      root.call({"wm", "iconbitmap", ".", icon.string()});
    } catch (const tk::TclError&) {
      // This window manager does not take the icon file; the default icon stays.
    }
  }
  root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", _callback([this] { _on_close(); })});

  _build_ui();

  // Opens at the default size, or where this platform's theme and fonts make some tab ask for
  // more, at the least size at which every control of every tab shows whole: the packer gives
  // the text areas their full height before the rows under them, so the requested size is that
  // size. The minimum stays the 760x520 set above: below the opening size the toolkit clips the
  // rows. The sizes are known only after the idle pass, which would also map the window: it
  // stays withdrawn until then.
  root.call({"wm", "withdraw", "."});
  root.call({"update", "idletasks"});
  const int width = std::max(980, root.call({"winfo", "reqwidth", "."}).to_int());
  const int height = std::max(680, root.call({"winfo", "reqheight", "."}).to_int());
  if (width != 980 || height != 680) {
    root.call({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height)});
  }
  if (!options.start_minimized) root.call({"wm", "deiconify", "."});

  _start_thread("mgr-poll", [this] { _poll_worker(); });
  _poll_thread = true;
}

ServerManagerWindow::~ServerManagerWindow() {
  _closing.set();
  _poll_wake.set();
  std::unique_lock lock(_workers->m);
  _workers->cv.wait(lock, [this] { return _workers->running == 0; });
}

// --- hand-over, status bar, backend ----------------------------------------------------------

void ServerManagerWindow::_ui(std::function<void()> fn) {
  if (_closing.is_set()) return;
  _poster.post(std::move(fn));  // refused (and dropped) once the root is gone
}

bool ServerManagerWindow::post(std::function<void()> fn) { return _poster.post(std::move(fn)); }

// An action's message can be a command's whole output: the one-line bar shows a message's worth.
void ServerManagerWindow::_set_status_bar(const std::string& msg) { status_var->set(bounded_message_text(msg)); }

server_backend::ServerBackend ServerManagerWindow::_current_backend() const {
  std::lock_guard lock(_backend_lock);
  return backend;
}

// --- closing, showing, running ---------------------------------------------------------------

void ServerManagerWindow::_on_close() {
  if (_log_tail_job) {
    root.cancel(*_log_tail_job);
    _log_tail_job.reset();
  }
  if (_on_close_cb) {
    root.call({"wm", "withdraw", "."});
    _on_close_cb();
    return;
  }
  _closing.set();
  _poll_wake.set();
  root.destroy_root();
}

void ServerManagerWindow::destroy() {
  _closing.set();
  _poll_wake.set();
  try {
    root.destroy_root();
  } catch (...) {
    // Already gone.
  }
}

void ServerManagerWindow::show() {
  root.call({"wm", "deiconify", "."});
  root.call({"raise", "."});
  root.call({"wm", "attributes", ".", "-topmost", 1});
  root.after(200, [this] {
    try {
      root.call({"wm", "attributes", ".", "-topmost", 0});
    } catch (const tk::TclError&) {
      // Destroyed meanwhile.
    }
  });
  root.call({"focus", "-force", "."});
}

void ServerManagerWindow::run() {
  _reset_log_tail();
  _schedule_log_tail();
  root.run();
  _closing.set();
  _poll_wake.set();
}

void run_gui(bool start_minimized, std::function<void()> on_close) {
  // Kept until the process ends, so that the end never waits on it: its destructor would wait
  // for the workers still running.
  auto* window = new ServerManagerWindow(WindowOptions{std::move(on_close), start_minimized});
  window->run();
}

// --- helpers -------------------------------------------------------------------------------

void ServerManagerWindow::_start_thread(const std::string& name, std::function<void()> body) {
  {
    std::lock_guard lock(_workers->m);
    ++_workers->running;
  }
  try {
    threading::start_background_thread(
        name,
        [workers = _workers, body = std::move(body)] {
          // Given back however the body ends, an exception included.
          struct Done {
            Workers& w;
            ~Done() {
              {
                std::lock_guard lock(w.m);
                --w.running;
              }
              w.cv.notify_all();
            }
          } done{*workers};
          body();
        },
        threading::print_uncaught);
  } catch (const std::system_error& e) {
    // No thread will ever give the count back, and the destructor waits for it.
    {
      std::lock_guard lock(_workers->m);
      --_workers->running;
    }
    _workers->cv.notify_all();
    throw std::system_error(e.code(), "cannot start a worker thread");
  }
}

tk::Obj ServerManagerWindow::_callback(std::function<void()> fn) {
  _commands.push_back(root.command(std::move(fn)));
  return _commands.back().script();
}

void ServerManagerWindow::_replace_text(const std::string& widget, const std::string& text) {
  root.call({widget, "delete", "1.0", "end"});
  root.call({widget, "insert", "end", text});
}

void ServerManagerWindow::_set_label_text(const std::string& label, const std::string& text) {
  root.call({label, "configure", "-text", text});
}

}  // namespace gui
