#pragma once
// The debug archive behind "Export zip", written without any window: the server's logs, the
// post-install summary and the configuration file, in one deflate-compressed archive in the logs
// folder.

#include <filesystem>
#include <optional>
#include <string>

#include "monitor_config.hpp"

namespace gui {

struct DebugArchive {
  std::optional<std::filesystem::path> path;  // the archive written
  std::string error;                          // else why there is none
};

// Writes "kestrix-debug-YYYYMMDD-HHMMSS.zip" (local time) in cfg.logs_dir, making the folder
// when it is missing: the log files in the order the logs tab lists them, then
// "post-install-summary.txt", then the configuration file as "config.json", each with its
// modification time and at most the bytes it had when the export looked at it. What is not a
// regular file there (missing, a FIFO, a socket, a device, a folder, and in the logs folder a
// link) is left out; a file that is there but cannot be read fails the export. With nothing to
// pack, the archive is empty. An archive already of that name is replaced whole.
DebugArchive write_debug_archive(const monitor_config::MonitorConfig& cfg);

}  // namespace gui
