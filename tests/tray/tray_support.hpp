#pragma once
// Shared by the tray's tests: waiting for a condition with a deadline.

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "server_backend/server_backend.hpp"

namespace kxtest {

inline bool healthy(const std::string& url) { return server_backend::probe_health(url, std::chrono::seconds(1)).ok; }

}  // namespace kxtest

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/x_display.hpp"
#include "support/wait.hpp"

namespace kxtest {

// The stand-in "wish" of tests/fixtures/bin records the arguments of its last run in a file.
class WishRecorder {
 public:
  explicit WishRecorder(const std::filesystem::path& dir) : _log(dir / "wish.log") {
    ::setenv("KX_WISH_LOG", _log.c_str(), 1);
  }
  // The last box's (text, caption, type), or nothing when no box was shown.
  std::optional<std::vector<std::string>> last_box() const {
    std::ifstream in(_log, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    // wish <script> -- <caption> <text> <type>
    if (args.size() != 5) return args;
    return std::vector<std::string>{args[3], args[2], args[4]};
  }
  void clear() const { std::filesystem::remove(_log); }

 private:
  std::filesystem::path _log;
};

}  // namespace kxtest
