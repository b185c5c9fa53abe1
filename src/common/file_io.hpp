#pragma once
// Whole-file reads and appends whose descriptors are never inherited by the programs we start
// (a server started while a file is open must not keep it open for its lifetime).

#include <filesystem>
#include <optional>
#include <string>

namespace file_io {

// The file's bytes; absent on failure, with the system's reason in `error` when given.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);

// Appends `bytes` to the file, creating it; false on any failure. Anything but a regular file
// in the file's place (a link, a FIFO, a socket, a device, a folder) is a failure: a link is
// never followed, and nothing there is waited on.
bool append_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace file_io
