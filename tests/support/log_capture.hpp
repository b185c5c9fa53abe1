#pragma once
// Collects the log records written while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "common/logging.hpp"

namespace kxtest {

class LogCapture {
 public:
  // Records at `level` and above; the level is INFO again afterwards.
  explicit LogCapture(logging::Level level = logging::Level::INFO) {
    logging::set_level(level);
    logging::set_sink([this](const std::string& line) {
      std::lock_guard lock(_mutex);
      _lines.push_back(line);
    });
  }
  ~LogCapture() {
    logging::set_sink({});
    logging::set_level(logging::Level::INFO);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  bool has_prefix(const std::string& prefix) const {
    std::lock_guard lock(_mutex);
    for (const auto& l : _lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

}  // namespace kxtest
