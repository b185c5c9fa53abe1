#pragma once
// One look at the server as the manager's status displays take it: the service status and the
// health, then the supervision step with that health, and after an automatic restart the status
// and health once more.

#include <optional>
#include <string>
#include <vector>

#include "server_backend/server_backend.hpp"

namespace server_backend {

struct ServerObservation {
  std::string status;       // service_status, the one read last
  CandidatesResult health;  // probe_health_candidates, the one made last
  // The supervision step's detail when it ran an automatic restart that succeeded.
  std::optional<std::string> auto_restart;
  // Why the supervision step failed (a malformed setting, say). Whatever it had found before
  // the failure stays in the fields above.
  std::optional<std::string> supervision_error;
};

// Blocks for as long as the queries, and a restart, take. A failure of the status query or of
// the first probe is let through; one of the supervision step, or of the queries after its
// restart, is caught and kept in supervision_error.
ServerObservation observe_server(const ServerBackend& backend, const std::vector<std::string>& health_urls);

}  // namespace server_backend
