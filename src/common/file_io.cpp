#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace file_io {

namespace {

// Whether a regular file is at `path`, looked at as the open would have; true also when that
// cannot be told.
bool regular_file_at(const std::filesystem::path& path, Links links) {
  struct stat st {};
  if ((links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0)
    return S_ISREG(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}

// The one rule of every read and write here: a call that a signal interrupted is made again, a
// short one is followed by another for the rest. `step(done, left)` makes one call for the
// `left` bytes after the first `done`. A call that moves nothing is the end of the file to a
// read and a failure of a write.
template <typename Step>
IoResult move_all(std::size_t size, bool nothing_fails, Step step) {
  IoResult r;
  while (r.done < size) {
    const ssize_t n = step(r.done, size - r.done);
    if (n > 0) {
      r.done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) {
        r.error = errno;
      } else if (nothing_fails) {
        r.error = EIO;
      }
      break;
    }
  }
  return r;
}

std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

// Writes `bytes` at the end of the file open on `fd` (O_APPEND); true when all of them were
// written. A write cut short (a full disk, a file-size limit) is taken back: an entry of a log
// is there whole or not at all, so the next one starts on a line of its own. Bytes that another
// process appended after ours are left alone, and ours with them.
bool append_whole_or_nothing(int fd, const std::string& bytes) {
  const IoResult written = write_all(fd, bytes);
  if (written.error == 0) return true;
  // O_APPEND put our bytes at the end, so they end where the descriptor now is.
  struct stat st {};
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const off_t done = static_cast<off_t>(written.done);
  if (done > 0 && end >= done && ::fstat(fd, &st) == 0 && st.st_size == end) {
    while (::ftruncate(fd, end - done) != 0 && errno == EINTR) {
    }
  }
  return false;
}

}  // namespace

OpenedFile open_regular(const std::filesystem::path& path, Links links) {
  // A blocking open of a FIFO waits for a writer for ever, so the open does not block, and the
  // descriptor's type is checked before anything is read (O_NONBLOCK means nothing to a regular
  // file's reads).
  OpenedFile f;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0)));
  if (!fd) {
    f.error = errno;
    f.file_there = regular_file_at(path, links);
    return f;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    f.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    f.folder = S_ISDIR(st.st_mode);
  } else {
    f.fd = std::move(fd);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.modified = st.st_mtime;
  }
  return f;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error, Links links) {
  const OpenedFile f = open_regular(path, links);
  if (!f.fd) {
    if (error) *error = f.error ? std::strerror(f.error) : f.folder ? std::strerror(EISDIR) : "not a regular file";
    return std::nullopt;
  }
  std::string out;
  if (const IoResult r = read_all(f.fd.get(), out); r.error != 0) {
    if (error) *error = std::strerror(r.error);
    return std::nullopt;
  }
  return out;
}

bool append_file(const std::filesystem::path& path, const std::string& bytes) {
  // Only a regular file is written. A link in its place is refused: it may have been planted by
  // another user of a shared logs folder to make us append to a file of theirs or ours elsewhere.
  // Whatever else is there (a FIFO, a socket, a device, a folder) is refused too, and never
  // waited on: a blocking open of a FIFO waits for a reader for ever, so the open does not block
  // and the descriptor's type is checked before anything is written.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) return false;
  struct stat st {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return false;
  }
  // One append at a time in this process: the watchdog log is written from several threads, and
  // taking back a cut entry must never take another thread's entry that came after it.
  bool whole = false;
  {
    const std::lock_guard<std::mutex> lock(append_mutex());
    whole = append_whole_or_nothing(fd.get(), bytes);
  }
  return fd.close() == 0 && whole;
}

IoResult write_all(int fd, std::string_view data) {
  return move_all(data.size(), true,
                  [&](std::size_t done, std::size_t left) { return ::write(fd, data.data() + done, left); });
}

IoResult send_all(int fd, std::string_view data) {
  return move_all(data.size(), true, [&](std::size_t done, std::size_t left) {
    return ::send(fd, data.data() + done, left, MSG_NOSIGNAL);
  });
}

IoResult read_all(int fd, void* buf, std::size_t size) {
  char* const to = static_cast<char*>(buf);
  return move_all(size, false, [&](std::size_t done, std::size_t left) { return ::read(fd, to + done, left); });
}

IoResult read_all(int fd, std::string& out) {
  IoResult total;
  char buf[65536];
  for (;;) {
    const IoResult r = read_all(fd, buf, sizeof buf);
    out.append(buf, r.done);
    total.done += r.done;
    total.error = r.error;
    if (r.error != 0 || r.done < sizeof buf) return total;
  }
}

IoResult pread_all(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  char* const to = static_cast<char*>(buf);
  return move_all(size, false, [&](std::size_t done, std::size_t left) {
    return ::pread(fd, to + done, left, static_cast<off_t>(offset + done));
  });
}

}  // namespace file_io
