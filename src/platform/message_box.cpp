#include "platform/message_box.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// The toolkit's own shell shows the box. The caption, text and type reach the script only as
// its arguments, so nothing in them can ever run as Tcl.
constexpr std::string_view BOX_SCRIPT = R"tcl(
if {[info commands wm] eq ""} { exit 2 }
wm withdraw .
lassign $argv caption text type
if {![string is integer -strict $type]} { exit 2 }
set buttons [lindex {ok okcancel abortretryignore yesnocancel yesno retrycancel} [expr {$type & 0xF}]]
set icon [lindex {{} error question warning info} [expr {($type >> 4) & 0xF}]]
set options [list -type $buttons -title $caption -message $text]
if {$icon ne ""} { lappend options -icon $icon }
if {[catch {tk_messageBox {*}$options}]} { exit 3 }
exit 0
)tcl";

// The script in a private file of its own (mode 0600), removed when the box is gone.
class ScriptFile {
 public:
  ScriptFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string path = (dir / "kx-message-box-XXXXXX").string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < BOX_SCRIPT.size()) {
      const ssize_t n = ::write(fd, BOX_SCRIPT.data() + done, BOX_SCRIPT.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done == BOX_SCRIPT.size() && closed) _path = path;
    else ::unlink(path.c_str());
  }
  ~ScriptFile() {
    if (!_path.empty()) ::unlink(_path.c_str());
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

}  // namespace

bool message_box(const std::string& text, const std::string& caption, unsigned type) {
  ScriptFile script;
  if (script.path().empty()) return false;
  // "--" ends wish's own options, so a caption such as "-display" stays an argument of the script.
  std::vector<std::string> args = {"wish", script.path(), "--", caption, text, std::to_string(type)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "wish", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  // The box is modal: wait as long as the operator takes.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
