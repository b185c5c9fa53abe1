// The debug archive: the server's logs, the post-install summary and the configuration file in
// one deflate-compressed archive in the logs folder.
//
// Two exports started within one second pick the same name. libzip writes every archive to a
// fresh temporary file beside the target (created exclusively) and renames it into place when
// it closes, and the empty archive below is written the same way, so two such exports never
// write one file at once: each renames a complete archive over the name, the last one stays.

#include "gui/window/debug_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/this_process.hpp"
#include "server_backend/logs.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;

// "kestrix-debug-YYYYMMDD-HHMMSS.zip", in local time.
std::string archive_name_now() { return platform::LocalTime::now().format("kestrix-debug-%Y%m%d-%H%M%S.zip"); }

std::string libzip_error(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// How a member's path is taken. The logs folder's own entries must be regular files that are
// not links: a link planted there would copy a private file of the operator's into an archive
// others may read. The configuration file is the operator's own path, and deployments commonly
// link it from elsewhere: it is followed, as the manager follows it when it reads it.
using file_io::Links;

// A member's source for libzip: a regular file, taken as it was when the export looked at it,
// so that a log written faster than it is compressed cannot keep the export going; a file that
// shrank meanwhile gives what is left. The file is looked at when it is added and opened again,
// the same way, only while libzip reads it, so that an archive of many logs holds one descriptor
// at a time; something other than a regular file put in its place meanwhile (a link, where links
// are refused) fails the export instead of being read.
class MemberSource {
 public:
  // nullptr for a path where there is no regular file (missing, a link where links are refused,
  // a FIFO, a socket, a device, a folder), skipped like a missing file whatever its open said;
  // throws when a file is there but cannot be opened.
  static std::unique_ptr<MemberSource> look_at(const fs::path& p, Links links) {
    // Opened without blocking, so that a FIFO in the file's place cannot hold the export.
    const file_io::OpenedFile f = file_io::open_regular(p, links);
    if (f.fd) return std::unique_ptr<MemberSource>(new MemberSource(p, links, f.size, f.modified));
    if (f.file_there) throw std::system_error(f.error, std::generic_category(), p.string());
    return nullptr;
  }

  ~MemberSource() { zip_error_fini(&_error); }
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;

  // libzip's callback; `state` is the MemberSource, which ZIP_SOURCE_FREE deletes.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<MemberSource*>(state)->command(data, len, cmd);
  }

 private:
  MemberSource(const fs::path& p, Links links, std::uint64_t size, std::time_t mtime)
      : _path(p), _links(links), _mtime(mtime), _size(static_cast<zip_uint64_t>(size)) {
    zip_error_init(&_error);
  }

  zip_int64_t fail(int zip_code, int sys_code) {
    zip_error_set(&_error, zip_code, sys_code);
    return -1;
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        file_io::OpenedFile f = file_io::open_regular(_path, _links);
        if (!f.fd) return f.error ? fail(ZIP_ER_OPEN, f.error) : fail(ZIP_ER_CHANGED, 0);
        _fd = std::move(f.fd);
        _read = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        len = std::min(len, _size - _read);
        if (len == 0) return 0;
        const file_io::IoResult r = file_io::read_all(_fd.get(), data, len);
        if (r.error != 0) return fail(ZIP_ER_READ, r.error);
        _read += r.done;
        return static_cast<zip_int64_t>(r.done);
      }
      case ZIP_SOURCE_CLOSE: _fd.reset(); return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = _mtime;
        st->size = _size;
        st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&_error, data, len);
      case ZIP_SOURCE_FREE: delete this; return 0;
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_READABLE;
      default: return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  fs::path _path;
  Links _links;
  std::time_t _mtime;
  zip_uint64_t _size;  // as looked at: the most a member holds
  zip_uint64_t _read = 0;
  file_io::Fd _fd;
  zip_error_t _error;
};

// libzip writes no file for an archive without members; an empty archive is its end record
// alone. Written to a temporary file and renamed, like libzip's own archives.
void write_empty_archive(const fs::path& path) {
  static const unsigned char end_record[22] = {'P', 'K', 5, 6};
  std::string tmpl = path.string() + ".XXXXXX";
  file_io::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
  // A temporary file is private; the archive gets the mode any new file of ours gets.
  ::fchmod(fd.get(), static_cast<mode_t>(0666 & ~platform::process_umask()));
  const bool written = ::write(fd.get(), end_record, sizeof end_record) == static_cast<ssize_t>(sizeof end_record);
  const int write_errno = errno;
  const int close_errno = fd.close();
  if (close_errno != 0 || !written) {
    ::unlink(tmpl.c_str());
    throw std::system_error(written ? close_errno : write_errno, std::generic_category(), "cannot write " + tmpl);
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

  // The file's bytes (at most as many as it had when it was looked at here), its modification
  // time, deflated. Left out when it is not a regular file, or a link where links are refused.
  void add_file(const fs::path& source, const std::string& member, Links links = Links::refuse) {
    std::unique_ptr<MemberSource> state = MemberSource::look_at(source, links);
    if (!state) return;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&MemberSource::callback, state.get(), &err);
    if (!src) {
      const std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw std::runtime_error(source.string() + ": " + text);
    }
    state.release();  // the source frees it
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

fs::path write_archive(const monitor_config::MonitorConfig& cfg) {
  fs::create_directories(cfg.logs_dir);
  const fs::path path = cfg.logs_dir / archive_name_now();
  Archive archive(path);
  for (const std::string& name : server_backend::list_log_files(cfg.logs_dir)) {
    archive.add_file(cfg.logs_dir / name, name);
  }
  archive.add_file(cfg.logs_dir / "post-install-summary.txt", "post-install-summary.txt");
  archive.add_file(cfg.config_file, "config.json", Links::follow);
  archive.close();
  return path;
}

}  // namespace

DebugArchive write_debug_archive(const monitor_config::MonitorConfig& cfg) {
  DebugArchive result;
  try {
    result.path = write_archive(cfg);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace gui
