#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "descriptor.hpp"

namespace updater {

namespace {

std::string op_error(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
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

FileError copyFile(const std::string& source, const std::string& target, unsigned mode) {
  const Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return op_error("open", source, errno);

  // Whatever stands at the target is removed first; when that is the source itself (the same
  // name, or another link to it) the new executable's only copy would go with it.
  struct stat in_stat {};
  struct stat out_stat {};
  if (::fstat(in.get(), &in_stat) == 0 && ::lstat(target.c_str(), &out_stat) == 0 &&
      in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    return "open " + target + ": is the source file itself (" + source + ")";
  }

  // A fresh file, never one found there: an old copy would keep its own mode and owner, and
  // opening a planted link would write through it to whatever it names. Nothing there (or no
  // folder to hold it) is left for the open to report.
  if (std::remove(target.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return op_error("remove", target, errno);
  FileError err;
  {
    const Descriptor out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return op_error("open", target, errno);
    // The exact bits, whatever the umask the updater was started with.
    if (::fchmod(out.get(), static_cast<mode_t>(mode & 0777)) != 0) err = op_error("chmod", target, errno);
    if (!err) err = copy_bytes(in.get(), source, out.get(), target);
    // On disk before the swap makes it the agent.
    if (!err && ::fsync(out.get()) != 0) err = op_error("fsync", target, errno);
  }
  if (err) (void)::unlink(target.c_str());  // a partial copy is of no use to anyone
  return err;
}

unsigned agent_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return 0755;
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
