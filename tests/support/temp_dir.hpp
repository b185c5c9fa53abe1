#pragma once
// A temporary folder removed with its contents at the end of a test, and small file helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kxtest {

class TempDir {
 public:
  // Who may enter the folder: its owner only (as mkdtemp makes it), or every user too, for the
  // cases that run something as an unprivileged user on what lies in it. Such a folder is made
  // where every user can reach it.
  enum class Reach { owner, everyone };

  explicit TempDir(const std::string& tag = "kxtest", Reach reach = Reach::owner) {
    std::string tmpl = (parent(reach) / (tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    _path = tmpl;
    if (reach == Reach::everyone) std::filesystem::permissions(_path, std::filesystem::perms(0755));
  }
  // Folders a test took its own rights away from are given them back, so that they can be
  // emptied. A child of the test (a stand-in command a background thread started) may still
  // write here while the folder is emptied, and the folder then stays: it is emptied again
  // until it goes.
  ~TempDir() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      give_folders_back();
      std::filesystem::remove_all(_path, ec);
      if (!std::filesystem::exists(_path, ec) && !ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& rel) const { return _path / rel; }

 private:
  // The temporary folder, unless the folder must be reachable by every user and that one is not
  // (a TMPDIR of its owner's alone): then /tmp, which is open to all.
  static std::filesystem::path parent(Reach reach) {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    if (reach == Reach::owner || open_to_all(tmp)) return tmp;
    if (open_to_all("/tmp")) return "/tmp";
    throw std::runtime_error("no temporary folder every user may enter: neither " + tmp.string() + " nor /tmp");
  }
  // Whether every user may pass through `dir` and every folder on the way to it, both as the
  // path is written and where its links lead.
  static bool open_to_all(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path written = std::filesystem::absolute(dir, ec);
    if (ec) return false;
    const std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (ec) return false;
    for (std::filesystem::path p : {written, real}) {
      while (true) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) break;
        p = p.parent_path();
      }
    }
    return true;
  }

  // The owner's rights on every folder inside, links left alone (they may lead out).
  void give_folders_back() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
      }
    }
  }

  std::filesystem::path _path;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Adds `content` at the end of the file, made when missing, in one write call as a server's
// logger adds an entry.
inline void append_file(const std::filesystem::path& p, const std::string& content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
  const ssize_t n = ::write(fd, content.data(), content.size());
  const int error = n < 0 ? errno : EIO;
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) {
    throw std::system_error(error, std::generic_category(), "cannot append to " + p.string());
  }
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kxtest
