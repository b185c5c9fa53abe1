// The poll thread "mgr-poll": every slow query of the window, one cycle at a time, gathered
// into one snapshot that replaces the previous one whole and is then rendered on the UI thread.

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "gui/window/app_window.hpp"

namespace gui {

void ServerManagerWindow::_poll_worker() {
  namespace sb = server_backend;
  bool first = true;
  long long cycle = 0;
  while (true) {
    if (_closing.is_set()) return;
    const auto started = std::chrono::steady_clock::now();
    auto snap = std::make_shared<Snapshot>();

    try {
      if (first || _redetect_backend.is_set()) {
        // Cleared before detecting, so a request made meanwhile waits for the next cycle.
        _redetect_backend.clear();
        sb::ServerBackend detected = sb::detect_backend(cfg);
        std::lock_guard lock(_backend_lock);
        backend = std::move(detected);
      }
      // A failed freeze check (a malformed supervision setting) must not cost the operator the
      // rest of the cycle: what it found before failing is kept, the failure is dropped.
      const sb::ServerObservation seen = sb::observe_server(_current_backend(), cfg.health_urls);
      snap->status = seen.status;
      snap->health_ok = seen.health.ok;
      snap->health = seen.health.detail;
      snap->health_url = seen.health.url;
      if (seen.auto_restart) snap->auto_restart = *seen.auto_restart;
      const bool healthy = seen.health.ok;

      snap->sys = sb::system_metrics();
      snap->proc = sb::process_metrics(cfg);
      snap->ports = sb::list_port_listeners(sb::monitored_ports(cfg));
      snap->log_names = sb::list_log_files(cfg.logs_dir);

      if (healthy) {
        snap->api = sb::api_performance_status(cfg);
        snap->info = sb::api_system_info(cfg);
        if (first || cycle % detail::HIST_POLL_EVERY == 0) {
          snap->hist = sb::api_performance_history(cfg, 30);
        } else {
          const std::shared_ptr<const Snapshot> previous = _snapshot.load();
          snap->hist = previous && previous->hist ? *previous->hist : std::vector<json::Value>{};
        }
      } else {
        snap->api = TextMapping{};
        snap->info = TextMapping{};
        snap->hist = std::vector<json::Value>{};
      }
    } catch (const std::exception& e) {
      snap->error = e.what();
    } catch (...) {
      snap->error = "unknown error";
    }

    snap->poll_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    snap->at = LocalDateTime::now();
    _snapshot.store(std::move(snap));
    _ui([this] { _render_snapshot(); });

    first = false;
    ++cycle;
    _poll_wake.wait(detail::POLL_INTERVAL_S);
    _poll_wake.clear();
  }
}

}  // namespace gui
