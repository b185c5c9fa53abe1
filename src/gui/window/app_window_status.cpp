// The STATUS and SERVICE reports, rebuilt whole from each snapshot. Their values come from the
// server, the service manager and the system, so each report is shown within the view's bounds.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

namespace {

// Spelled "True"/"False" for the yes/no rows of the SERVICE report.
const char* true_false(bool v) { return v ? "True" : "False"; }

// Only these two exact state texts count: the health tip appears only in them, and the port
// warning only outside them.
bool starting_or_running(const std::string& status) { return status == "Running" || status == "Starting"; }

}  // namespace

// The report has fixed rows first: state and health come from the snapshot, control mode and
// service name from the current backend, and URLs and paths from the configuration. Optional
// sections follow in a set order: the startup tip, auto-restart, the port warning and the install
// summary.
void ServerManagerWindow::_render_status(const Snapshot& snap) {
  // Held as one value, so the control mode and service name rows come from the same backend.
  const server_backend::ServerBackend be = _current_backend();
  // With no state in the snapshot, the report reads "Unknown". A missing health flag counts as not
  // OK. A missing or empty health URL falls back to cfg.health_url.
  const std::string status = snap.status.value_or("Unknown");
  const bool ok = snap.health_ok.value_or(false);
  const std::string health_url = snap.health_url && !snap.health_url->empty() ? *snap.health_url : cfg.health_url;

  std::vector<std::string> lines{
      "Server state:     " + status,
      "Health:           " + (ok ? std::string("OK") : snap.health.value_or("?")),
      "Health URL:       " + health_url,
      "Control mode:     " + std::string(server_backend::value(be.kind)),
      "Service name:     " + be.service_name,
      "Hub URL:          " + cfg.hub_url,
      "Settings URL:     " + cfg.settings_url,
      "Install dir:      " + cfg.install_dir.string(),
      "Data root:        " + cfg.data_root.string(),
      "Logs:             " + cfg.logs_dir.string(),
      "Config:           " + cfg.config_file.string(),
      "Server binary:    " + cfg.server_exe.string(),
  };

  // For example, status "Running" with health_ok unset gives ok false, so the tip is added.
  if (!ok && starting_or_running(status)) {
    lines.insert(lines.end(), {
                                  "",
                                  "Tip: Server process is up but /health is not responding yet.",
                                  "     First start after install can take 1–2 minutes (TLS cert, DB).",
                                  "     Check LOGS → kestrix.log for errors.",
                                  "     After startup grace, Server Manager auto-restarts a frozen server.",
                                  "     Hang dumps: logs/hang-dumps/  ·  Watchdog: server-manager-watchdog.log",
                              });
  }

  if (snap.auto_restart && !snap.auto_restart->empty()) {
    lines.push_back("");
    lines.push_back("Auto-restart:      " + *snap.auto_restart);
  }

  // Every listener not marked as Kestrix. A snapshot without a port list yields none.
  std::vector<server_backend::PortListener> blockers;
  if (snap.ports) {
    for (const auto& l : *snap.ports) {
      if (!l.is_kestrix) blockers.push_back(l);
    }
  }
  // Lists one line per blocker, with its port, name and PID.
  if (!blockers.empty() && !starting_or_running(status)) {
    lines.push_back("");
    lines.push_back("WARNING: a non-Kestrix process is holding a server port:");
    for (const auto& b : blockers) {
      lines.push_back("     :" + std::to_string(b.port) + "  " + b.name + " (PID " + std::to_string(b.pid) +
                      ") — see PORTS tab");
    }
  }

  const std::filesystem::path summary = cfg.logs_dir / "post-install-summary.txt";
  std::error_code ec;
  // The error_code overload makes a failed check count as no summary instead of throwing.
  if (std::filesystem::is_regular_file(summary, ec)) {
    lines.push_back("");
    lines.push_back("Install summary:  " + summary.string());
  }

  _replace_text(status_text, bounded_view_text(text::join(lines, "\n"), ShownEnd::first));
}

// The snapshot is not read. The report depends only on the current backend, on whether the process
// is elevated, and on fixed install hints.
void ServerManagerWindow::_render_service(const Snapshot&) {
  const server_backend::ServerBackend be = _current_backend();
  const std::vector<std::string> lines{
      "Backend:          " + std::string(server_backend::value(be.kind)),
      "Uses OS service:  " + std::string(true_false(be.uses_os_service())),
      "Elevated:         " + std::string(true_false(server_backend::is_admin())),
      "",
      "Windows: service installed by Inno Setup (NSSM).",
      "Linux:   sudo ./deploy/kestrix-server/install-linux.sh",
      "macOS:   ./deploy/kestrix-server/install-macos.sh",
      "",
      "Portable / development: manager runs Kestrix.exe directly.",
  };
  _replace_text(service_text, bounded_view_text(text::join(lines, "\n"), ShownEnd::first));
}

}  // namespace gui
