/*
 * Takes one observation of the server, reading the status and health again only after a successful
 * automatic restart.
 */
#include "server_backend/observation.hpp"

#include <exception>

namespace server_backend {

ServerObservation observe_server(const ServerBackend& backend, const std::vector<std::string>& health_urls) {
  ServerObservation seen;
  seen.status = service_status(backend);
  seen.health = probe_health_candidates(health_urls);
  try {
    // The health just probed decides whether the supervision step restarts the server.
    const ActionResult restart = maybe_auto_restart_on_freeze(backend, seen.health.ok);
    if (restart.ok) {
      seen.auto_restart = restart.message;
      seen.status = service_status(backend);
      seen.health = probe_health_candidates(health_urls);
    }
  } catch (const std::exception& e) {
    seen.supervision_error = e.what();
  } catch (...) {
    seen.supervision_error = "unknown error";
  }
  return seen;
}

}  // namespace server_backend
