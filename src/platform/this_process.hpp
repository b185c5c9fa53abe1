#pragma once
// What the running program is: the file it was started from, how to start it again, and the mode
// its new files get.

#include <filesystem>
#include <optional>

namespace platform {

// The program's own executable: the path it was started from, links resolved. Where that file
// has since been removed or replaced (an update renames a new program over it), the path still
// names the program's folder, with " (deleted)" after the file name. Absent when it cannot be
// told.
std::optional<std::filesystem::path> executable_path();

// What starts this very program again, as a program to spawn: the file this process was started
// from, also once it has been removed or replaced (where executable_path() names what stands
// there now, or nothing that runs).
std::filesystem::path running_program();

// The permission bits that the process's file-creation mask takes away from a new file, read
// without changing the mask (0022 when it cannot be read).
unsigned process_umask();

}  // namespace platform
