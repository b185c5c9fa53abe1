#pragma once

#include <optional>
#include <string>

namespace updater {

// A failed file operation reads "<operation> <path>: <reason>" (a rename names both paths).
using FileError = std::optional<std::string>;

// Copies all bytes of source into a new file at target with the permission bits `mode`, and
// flushes it to disk. Whatever stood at target (a file, a link, an empty folder) is removed
// first; a target that is the source itself is refused. A failed copy leaves no target behind.
FileError copyFile(const std::string& source, const std::string& target, unsigned mode);

// The permission bits of the agent at `path`, or 0755 when there is no agent file there.
unsigned agent_mode(const std::string& path);

// Renames from onto to, replacing a file of that name.
FileError rename_path(const std::string& from, const std::string& to);

// Removes a file or an empty folder.
FileError remove_path(const std::string& path);

}  // namespace updater
