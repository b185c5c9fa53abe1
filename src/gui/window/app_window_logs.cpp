// The LOGS tab's reads and the live tail. The file is only ever read on "mgr-logtail"
// threads; the UI thread starts them and shows what they hand back.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/named_thread.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

namespace {
constexpr int kTailIntervalMs = 2000;

// "L.C" of a text index as its line and column.
std::pair<long long, long long> line_and_column(const std::string& index) {
  const std::size_t dot = index.find('.');
  return {std::stoll(index.substr(0, dot)), std::stoll(index.substr(dot + 1))};
}

// Drops whole lines from the top of the view until it holds at most its bound of lines and of
// characters. The view is editable, so both are counted in the widget, not in what was added.
void trim_log_view(tk::Interp& root, const std::string& view) {
  // L lines, less the empty one after a closing line feed.
  const auto [last_line, last_column] = line_and_column(root.call({view, "index", "end-1c"}).str());
  const long long lines = last_line - (last_column == 0 ? 1 : 0);
  if (lines > detail::LOG_VIEW_MAX_LINES) {
    const long long drop = lines - detail::LOG_VIEW_MAX_LINES;
    root.call({view, "delete", "1.0", std::to_string(drop + 1) + ".0"});
  }
  constexpr auto kMaxChars = static_cast<long long>(detail::VIEW_MAX_CHARS);
  const long long chars = root.call({view, "count", "-chars", "1.0", "end-1c"}).to_wide();
  if (chars <= kMaxChars) return;
  // The line that holds the first character to keep goes too, unless that character begins it.
  const auto [line, column] = line_and_column(
      root.call({view, "index", "1.0 + " + std::to_string(chars - kMaxChars) + " chars"}).str());
  root.call({view, "delete", "1.0", std::to_string(column == 0 ? line : line + 1) + ".0"});
}

}  // namespace

void ServerManagerWindow::_reset_log_tail() {
  {
    std::lock_guard lock(_log_lock);
    _log_offset = 0;
  }
  _read_log_async(true);
}

void ServerManagerWindow::_schedule_log_tail() {
  if (_log_tail_job) {
    root.cancel(*_log_tail_job);
    _log_tail_job.reset();
  }
  if (!_live_tail->get()) return;
  _read_log_async(false);
  _log_tail_job = root.after(kTailIntervalMs, [this] {
    _log_tail_job.reset();  // fired: nothing left to cancel
    _schedule_log_tail();
  });
}

void ServerManagerWindow::_toggle_log_tail() {
  if (_live_tail->get()) {
    _schedule_log_tail();
  } else if (_log_tail_job) {
    root.cancel(*_log_tail_job);
    _log_tail_job.reset();
  }
}

void ServerManagerWindow::_read_log_async(bool full) {
  if (_log_read_running) {
    _log_read_pending = _log_read_pending.value_or(false) || full;
    return;
  }
  const std::string name = _log_labels.name_of(log_file_var->get());
  const std::string level = log_level_var->get();
  const std::string search = log_search_var->get();
  _log_read_running = true;
  // A read that could not even start must not hold back every later one.
  struct Unmark {
    bool& running;
    bool armed = true;
    ~Unmark() {
      if (armed) running = false;
    }
  } unmark{_log_read_running};
  try {
    _start_thread("mgr-logtail", [this, full, name, level, search] {
      std::optional<std::pair<std::string, std::string>> result;
      try {
        const std::filesystem::path path = cfg.logs_dir / name;
        std::uint64_t start = 0;
        {
          std::lock_guard lock(_log_lock);
          start = full ? 0 : _log_offset;
        }
        server_backend::TailResult read = server_backend::tail_file(path, detail::LOG_TAIL, start);
        {
          std::lock_guard lock(_log_lock);
          _log_offset = read.offset;
        }
        // The filter sees whole lines; only what the view shows of them is cut.
        std::string shown = cut_long_lines(server_backend::filter_log_lines(read.text, level, search));
        result.emplace((full || start == 0) ? "replace" : "append", std::move(shown));
      } catch (...) {
        // Nothing to show; the UI thread still hears that this read is over.
      }
      _ui([this, result = std::move(result)]() mutable { _log_read_done(std::move(result)); });
    });
  } catch (const std::system_error& e) {
    // Like a read that failed on its thread: it ends, nothing is shown, and the timed reads go
    // on (a throw here would end their chain).
    threading::print_uncaught("mgr-logtail", &e);
    return;
  }
  unmark.armed = false;
}

void ServerManagerWindow::_log_read_done(std::optional<std::pair<std::string, std::string>> result) {
  _log_read_running = false;
  const std::optional<bool> next = std::exchange(_log_read_pending, std::nullopt);
  // The waiting read starts even when showing this one fails.
  try {
    if (result && !(next && *next)) _render_log(result->first, result->second);
  } catch (...) {
    if (next) _read_log_async(*next);
    throw;
  }
  if (next) _read_log_async(*next);
}

void ServerManagerWindow::_render_log(const std::string& mode, const std::string& text) {
  if (mode == "replace") {
    root.call({log_text, "delete", "1.0", "end"});
    root.call({log_text, "insert", "end", text});
    root.call({log_text, "see", "end"});
    return;
  }
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
  root.call({log_text, "insert", "end", text});
  trim_log_view(root, log_text);
  root.call({log_text, "see", "end"});
}

}  // namespace gui
