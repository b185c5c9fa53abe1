#pragma once
// Whole-file reads and appends whose descriptors are never inherited by the programs we start
// (a server started while a file is open must not keep it open for its lifetime).

#include <filesystem>
#include <optional>
#include <string>

namespace file_io {

// Whether a link in the file's place is followed or refused.
enum class Links { follow, refuse };

// The file's bytes; absent on failure, with the system's reason in `error` when given. Only a
// regular file is read, and nothing is waited on: a FIFO, socket, device or folder in its place
// is a failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr,
                                     Links links = Links::follow);

// Appends `bytes` to the file, creating it; false on any failure, a link in the file's place
// included (the link is never followed).
bool append_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace file_io
