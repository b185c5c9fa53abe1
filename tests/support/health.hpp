#pragma once
// Whether a server answers its health check, asked the way the manager asks it.

#include <chrono>
#include <string>

#include "server_backend/server_backend.hpp"

namespace kxtest {

inline bool healthy(const std::string& url) { return server_backend::probe_health(url, std::chrono::seconds(1)).ok; }

}  // namespace kxtest
