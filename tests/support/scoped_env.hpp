#pragma once
// Environment variables set for one test and put back as they were when it ends, so that the
// next case run in the same process finds the environment it started with.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace kxtest {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      set_env(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Remembers `name` to be put back, for a change made elsewhere.
  void keep(const char* name) {
    const char* now = std::getenv(name);
    _saved.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
  }
  void set(const char* name, const char* value) {
    keep(name);
    set_env(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

}  // namespace kxtest
