#pragma once
// A small file system (tmpfs) mounted at a folder in a mount namespace of the calling process
// alone, so that a test can meet a full disk without filling a real one. Needs root. A process
// with more than one thread cannot take a mount namespace of its own: call it in a forked child
// (in_child.hpp) unless the test process has but one thread.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kxtest {

class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kx-small", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // The volume keeps files in whole pages of this size.
  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  // Writes `content` to `file` on the volume, then fills the volume: `file` can then grow only
  // within its last page, by page() - content.size() % page() bytes (none when that is a whole
  // page). False when the filling did not end in a full volume.
  bool fill_leaving_the_last_page_of(const std::filesystem::path& file, const std::string& content) const {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << content;
      if (!out.flush()) return false;
    }
    const int filler = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (filler < 0) return false;
    const std::string block(page(), 'f');
    ssize_t n = 0;
    while ((n = ::write(filler, block.data(), block.size())) > 0) {
    }
    const bool full = n < 0 && errno == ENOSPC;
    ::close(filler);
    return full;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kxtest
