#include "platform/elevation.hpp"

#include <unistd.h>

#include "platform/process.hpp"

namespace platform {

bool is_user_an_admin() { return ::geteuid() == 0; }

ElevationResult shell_execute_runas(const std::string& program, const std::vector<std::string>& args) {
  // pkexec shows the prompt and runs the program once the operator agrees.
  std::vector<std::string> argv{"pkexec", program};
  argv.insert(argv.end(), args.begin(), args.end());
  ElevationResult r;
  r.called = true;
  const std::string error = spawn_detached(argv);
  // The codes follow the shell's convention: 42 for started, 2 (file not found) otherwise.
  r.code = error.empty() ? 42 : 2;
  return r;
}

}  // namespace platform
