// "Export zip": the server's logs, the post-install summary and the configuration file in one
// deflate-compressed archive in the logs folder.
//
// Two exports started within one second pick the same name. libzip writes every archive to a
// fresh temporary file beside the target (created exclusively) and renames it into place when
// it closes, and the empty archive below is written the same way, so two such exports never
// write one file at once: each renames a complete archive over the name, the last one stays.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "gui/window/app_window.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;

std::string archive_name(const LocalDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "kestrix-debug-%04d%02d%02d-%02d%02d%02d.zip", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string libzip_error(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// A member's source, opened for reading when it is a regular file that is not a link (a link
// planted in the logs folder would copy a private file of the operator's into the archive);
// nullptr for anything else, which is skipped like a missing file. Opened here and kept open,
// so the file checked is the file read. Throws when a file is there but cannot be opened.
std::FILE* open_member_source(const fs::path& p) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the export in open().
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return nullptr;
    throw std::system_error(errno, std::generic_category(), p.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), p.string());
  }
  return f;
}

// The process's file-creation mask, read without changing it (0022 when it cannot be read).
mode_t process_umask() {
  const auto status = file_io::read_file("/proc/self/status");
  const std::size_t at = status ? status->find("\nUmask:") : std::string::npos;
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

// libzip writes no file for an archive without members; an empty archive is its end record
// alone. Written to a temporary file and renamed, like libzip's own archives.
void write_empty_archive(const fs::path& path) {
  static const unsigned char end_record[22] = {'P', 'K', 5, 6};
  std::string tmpl = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
  // A temporary file is private; the archive gets the mode any new file of ours gets.
  ::fchmod(fd, 0666 & ~process_umask());
  const bool written = ::write(fd, end_record, sizeof end_record) == static_cast<ssize_t>(sizeof end_record);
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmpl.c_str());
    throw std::system_error(written ? errno : write_errno, std::generic_category(), "cannot write " + tmpl);
  }
  std::error_code ec;
  fs::rename(tmpl, path, ec);
  if (ec) {
    ::unlink(tmpl.c_str());
    throw std::system_error(ec, "cannot rename " + tmpl + " to " + path.string());
  }
}

class Archive {
 public:
  explicit Archive(const fs::path& path) : _path(path) {
    int code = 0;
    _zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!_zip) throw std::runtime_error(path.string() + ": " + libzip_error(code));
  }
  ~Archive() {
    if (_zip) zip_discard(_zip);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The file's bytes (as far as it reached when added; length -1 is "to the end"), its
  // modification time, deflated. Skipped when it is not a regular file or is a link.
  void add_file(const fs::path& source, const std::string& member) {
    std::FILE* file = open_member_source(source);
    if (!file) return;
    zip_error_t err;
    zip_error_init(&err);
    // Once made, the source owns the stream and closes it.
    zip_source_t* src = zip_source_filep_create(file, 0, -1, &err);
    if (!src) {
      std::fclose(file);
      const std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw std::runtime_error(source.string() + ": " + text);
    }
    zip_error_fini(&err);
    const zip_int64_t index = zip_file_add(_zip, member.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(src);
      throw std::runtime_error(source.string() + ": " + zip_strerror(_zip));
    }
    if (zip_set_file_compression(_zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      throw std::runtime_error(source.string() + ": " + zip_strerror(_zip));
    }
    ++_members;
  }

  // Sources are read here, so a member that cannot be read fails the close.
  void close() {
    if (_members == 0) {
      zip_discard(_zip);
      _zip = nullptr;
      write_empty_archive(_path);
      return;
    }
    if (zip_close(_zip) != 0) throw std::runtime_error(_path.string() + ": " + zip_strerror(_zip));
    _zip = nullptr;
  }

 private:
  fs::path _path;
  zip_t* _zip = nullptr;
  int _members = 0;
};

fs::path write_debug_archive(const monitor_config::MonitorConfig& cfg) {
  fs::create_directories(cfg.logs_dir);
  const fs::path path = cfg.logs_dir / archive_name(LocalDateTime::now());
  Archive archive(path);
  for (const std::string& name : server_backend::list_log_files(cfg.logs_dir)) {
    archive.add_file(cfg.logs_dir / name, name);
  }
  archive.add_file(cfg.logs_dir / "post-install-summary.txt", "post-install-summary.txt");
  archive.add_file(cfg.config_file, "config.json");
  archive.close();
  return path;
}

}  // namespace

void ServerManagerWindow::_debug_pack() {
  try {
    _start_thread("mgr-export", [this] {
      try {
        const std::string path = write_debug_archive(cfg).string();
        _ui([this, path] { dialogs.info("Export", "Created:\n" + path); });
      } catch (const std::exception& e) {
        const std::string text = e.what();
        _ui([this, text] { dialogs.error("Export", text); });
      }
    });
  } catch (const std::system_error& e) {
    // The export failed before it began: the same box as any failed export.
    dialogs.error("Export", e.what());
  }
}

}  // namespace gui
