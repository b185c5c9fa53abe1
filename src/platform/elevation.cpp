#include "platform/elevation.hpp"

#include <unistd.h>

#include "platform/process.hpp"

namespace platform {

bool is_user_an_admin() { return ::geteuid() == 0; }

ElevationResult shell_execute_runas(const std::string& program, const std::vector<std::string>& args) {
  // pkexec shows the prompt and runs the program once the operator agrees; it answers 126 when
  // the prompt was dismissed and 127 when the operator could not be authorised. The program
  // itself ("sc") answers at once, so waiting for pkexec is waiting for the prompt.
  std::vector<std::string> argv{"pkexec", program};
  argv.insert(argv.end(), args.begin(), args.end());
  ElevationResult r;
  r.called = true;
  // The prompt may stay open as long as the operator likes; a day stands for no limit.
  const CommandResult done = run_command(argv, 86400.0);
  if (!done.started) {
    r.code = 2;  // the shell's "file not found"
    return r;
  }
  // The shell's convention: above 32 when the program was started, 5 (access denied) when refused.
  r.code = (!done.timed_out && (done.exit_code == 126 || done.exit_code == 127)) ? 5 : 42;
  return r;
}

}  // namespace platform
