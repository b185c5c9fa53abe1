#pragma once
// Environment variables set for one test and put back as they were when it ends, so that the
// next case run in the same process finds the environment it started with. Every change a test
// makes to the environment goes through one of these.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kxtest {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      assign(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or clears it when `value` is null, until this object goes.
  void set(const char* name, const char* value) {
    keep(name);
    assign(name, value);
  }

  // Puts the stand-in commands of tests/fixtures/bin first on PATH.
  void use_stand_in_commands() {
    const char* old = std::getenv("PATH");
    std::string path = std::string(KX_FIXTURES_DIR) + "/bin";
    if (old && *old) path += std::string(":") + old;
    set("PATH", path.c_str());
  }

  // PATH as the machine has it, without the stand-in commands: the toolkit's real shell.
  void use_machine_commands() {
    const char* old = std::getenv("PATH");
    const std::string s = old ? old : "/usr/bin:/bin";
    const std::string stand_ins = std::string(KX_FIXTURES_DIR) + "/bin";
    std::string path;
    for (std::size_t pos = 0; pos <= s.size();) {
      const std::size_t end = std::min(s.find(':', pos), s.size());
      const std::string dir = s.substr(pos, end - pos);
      if (dir != stand_ins) path += (path.empty() ? "" : ":") + dir;
      pos = end + 1;
    }
    set("PATH", path.c_str());
  }

 private:
  void keep(const char* name) {
    const char* now = std::getenv(name);
    _saved.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
  }
  static void assign(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

}  // namespace kxtest
