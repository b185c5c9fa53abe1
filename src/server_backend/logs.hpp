#pragma once
// The server's log files: listing the logs folder, reading the end of one file with a bounded
// read and an offset for the next incremental read, and filtering lines by level word and text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace server_backend {

// (text read or a one-line notice, offset to pass to the next incremental read)
struct TailResult {
  std::string text;
  std::uint64_t offset = 0;

  bool operator==(const TailResult&) const = default;
};

// Names of the "*.log" entries directly in `logs_dir`: the well-known names first, then the
// rest, each group by code point. Never empty: "kestrix.log" stands for nothing found.
std::vector<std::string> list_log_files(const std::filesystem::path& logs_dir);

// Offset 0 asks for the last `max_lines` lines; any other offset for everything after it.
// Either way at most detail::TAIL_MAX_BYTES are read, and the new offset is the file's size.
TailResult tail_file(const std::filesystem::path& path, int max_lines = 400, std::uint64_t offset = 0);

// The lines of `text` containing `level` (upper-cased on both sides; "ALL" or empty keeps all)
// and `search` (lower-cased on both sides), each ended by LF; empty when none is left.
std::string filter_log_lines(std::string_view text, std::string_view level = "", std::string_view search = "");

}  // namespace server_backend
