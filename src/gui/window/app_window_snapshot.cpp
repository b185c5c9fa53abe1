// The UI-thread side of the poll: the Refresh buttons and the render of each stored snapshot.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/window/app_window.hpp"

namespace gui {

void ServerManagerWindow::_request_refresh() {
  _redetect_backend.set();
  _poll_wake.set();
  _set_status_bar("Refreshing…");
}

void ServerManagerWindow::_render_snapshot() {
  const std::shared_ptr<const Snapshot> snap = _snapshot.load();
  if (!snap || snap->empty()) return;

  _render_status(*snap);
  _render_perf(*snap);
  _render_ports(*snap);
  _render_service(*snap);

  static const std::vector<std::string> no_names;
  const std::vector<std::string>& names = snap->log_names ? *snap->log_names : no_names;
  if (!names.empty()) {
    // The choice is a file, not a text: its label may change with its neighbours, and a label
    // may come to stand for another file once the chosen one is gone.
    const std::string chosen = _log_labels.name_of(log_file_var->get());
    if (names != _log_labels.names()) _log_labels = LogFileLabels(names);
    root.call({_log_combo, "configure", "-values", tk::Obj(_log_labels.labels())});
    if (const std::optional<std::string> label = _log_labels.label_of(chosen)) {
      if (*label != log_file_var->get()) log_file_var->set(*label);
    } else {
      log_file_var->set(_log_labels.labels().front());
      _reset_log_tail();
    }
  }

  std::string line = "Updated " + (snap->at ? snap->at->hms() : LocalDateTime::now().hms()) + " (poll " +
                     std::to_string(snap->poll_ms.value_or(0)) + " ms)";
  if (snap->auto_restart && !snap->auto_restart->empty()) line += " — auto-restart: " + *snap->auto_restart;
  if (snap->error && !snap->error->empty()) line += " — " + *snap->error;
  _set_status_bar(line);
}

}  // namespace gui
