#pragma once
// Whole-file reads and appends whose descriptors are never inherited by the programs we start
// (a server started while a file is open must not keep it open for its lifetime), and the loops
// that move bytes to and from a descriptor.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace file_io {

// Whether a link in the file's place is followed or refused.
enum class Links { follow, refuse };

// A regular file opened for reading (close-on-exec). The open never waits, so a FIFO, socket or
// device found in the file's place is refused rather than waited on.
struct OpenedFile {
  Fd fd;                     // closed with the record; holds none on failure
  std::uint64_t size = 0;    // the file's size when it was opened
  std::time_t modified = 0;  // and its modification time
  int error = 0;             // on failure: the system's error, or 0 when what is there is no regular file
  bool folder = false;       // on that failure: a folder is there
  // When the open itself failed: a regular file is there all the same, one that could not be
  // opened (also when what is there cannot be told). False when nothing is there, or a link
  // where links are refused, or anything else that is no regular file.
  bool file_there = false;
};
OpenedFile open_regular(const std::filesystem::path& path, Links links = Links::follow);

// The file's bytes; absent on failure, with the system's reason in `error` when given. Only a
// regular file is read, and nothing is waited on: a FIFO, socket, device or folder in its place
// is a failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr,
                                     Links links = Links::follow);

// Appends `bytes` to the file, creating it, whole or not at all: a write cut short (a full
// disk) is taken back, so that a log keeps no torn entry for the next one to be glued onto.
// False on any failure, a link in the file's place included (the link is never followed).
bool append_file(const std::filesystem::path& path, const std::string& bytes);

// How far a read or write got. Each of the calls below goes on after a short read or write and
// makes a call that a signal interrupted again, so that it moves all it was asked to or says why not.
struct IoResult {
  std::size_t done = 0;  // the bytes moved, those before a failure included
  int error = 0;         // 0, or the system's error that stopped it
};

// Writes all of `data`: `error` is 0 exactly when every byte went. A write that takes nothing is
// a failure (EIO), since the next one would take nothing either.
IoResult write_all(int fd, std::string_view data);
// write_all to a socket; a peer that has gone is EPIPE rather than a SIGPIPE that ends us.
IoResult send_all(int fd, std::string_view data);

// Reads until `size` bytes are in or the file ends: fewer with no error is the end of the file.
IoResult read_all(int fd, void* buf, std::size_t size);
// Reads to the end of the file, appending to `out` (what came before a failure included).
IoResult read_all(int fd, std::string& out);
// read_all from `offset` on, leaving the descriptor's position where it is.
IoResult pread_all(int fd, void* buf, std::size_t size, std::uint64_t offset);

}  // namespace file_io
