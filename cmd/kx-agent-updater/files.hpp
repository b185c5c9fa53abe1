#pragma once

#include <optional>
#include <string>

namespace updater {

// A failed file operation reads "<operation> <path>: <reason>" (a rename names both paths).
using FileError = std::optional<std::string>;

// Copies all bytes of source into target, creating target as an executable (permission bits
// 0777 less the umask) or truncating it. Refuses a target that is the source itself, which
// truncating would empty.
FileError copyFile(const std::string& source, const std::string& target);

// Renames from onto to, replacing a file of that name.
FileError rename_path(const std::string& from, const std::string& to);

// Removes a file or an empty folder.
FileError remove_path(const std::string& path);

}  // namespace updater
