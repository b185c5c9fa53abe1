#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace updater {

namespace {

std::string op_error(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

void close_quietly(int fd) {
  // A failed close cannot be retried usefully and changes nothing of the outcome.
  (void)::close(fd);
}

FileError write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return op_error("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

FileError copy_bytes(int in, const std::string& source, int out, const std::string& target) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return op_error("read", source, errno);
    }
    if (n == 0) return std::nullopt;
    if (auto err = write_all(out, buffer, static_cast<std::size_t>(n), target)) return err;
  }
}

}  // namespace

FileError copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return op_error("open", source, errno);

  // Opening the target truncates it; when it is the source (same name or another link to
  // it) that would destroy the only copy of the new executable.
  struct stat in_stat {};
  struct stat out_stat {};
  if (::fstat(in, &in_stat) == 0 && ::stat(target.c_str(), &out_stat) == 0 && in_stat.st_dev == out_stat.st_dev &&
      in_stat.st_ino == out_stat.st_ino) {
    close_quietly(in);
    return "open " + target + ": is the source file itself (" + source + ")";
  }

  // Created as a linker creates an executable here (0777 less the umask): bits 0666 would
  // leave an agent that its service cannot start.
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (out < 0) {
    int err = errno;
    close_quietly(in);
    return op_error("open", target, err);
  }
  FileError err = copy_bytes(in, source, out, target);
  close_quietly(out);
  close_quietly(in);
  return err;
}

FileError rename_path(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return "rename " + from + " " + to + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

FileError remove_path(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return op_error("remove", path, errno);
  return std::nullopt;
}

}  // namespace updater
