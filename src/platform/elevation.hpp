#pragma once
// Elevation: whether the manager runs with administrative rights, and starting a program
// through the system's elevation prompt.

#include <string>
#include <vector>

namespace platform {

// True when the effective user is the administrator (root here).
bool is_user_an_admin();

struct ElevationResult {
  bool called = false;  // false when the facility itself could not be used
  int code = 0;         // above 32: the elevated program was started; 32 or less: refused
  std::string error;    // when not called
};

// Starts `program` with `args` (each one argument) through the elevation prompt, without waiting
// for it to end.
ElevationResult shell_execute_runas(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
