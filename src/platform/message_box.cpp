#include "platform/message_box.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// The toolkit's own shell shows the box. The caption, text and type reach the script only as
// its arguments, so nothing in them can ever run as Tcl. Standard input is a pipe whose other
// end only the caller holds: it ends when the caller's process ends, however that happens
// (quick_exit, exit, a signal, even SIGKILL), and the box goes with it instead of staying on
// screen after the manager.
constexpr std::string_view BOX_SCRIPT = R"tcl(
if {[info commands wm] eq ""} { exit 2 }
wm withdraw .
fconfigure stdin -blocking 0
fileevent stdin readable { if {[catch {read stdin}] || [eof stdin]} { exit 4 } }
lassign $argv caption text type
if {![string is integer -strict $type]} { exit 2 }
set buttons [lindex {ok okcancel abortretryignore yesnocancel yesno retrycancel} [expr {$type & 0xF}]]
set icon [lindex {{} error question warning info} [expr {($type >> 4) & 0xF}]]
set options [list -type $buttons -title $caption -message $text]
if {$icon ne ""} { lappend options -icon $icon }
if {[catch {tk_messageBox {*}$options}]} { exit 3 }
exit 0
)tcl";

// The script goes to wish through a pipe, read as a file under /dev/fd: nothing is written to
// disk, so nothing is left behind however the manager ends. It fits in the pipe's buffer, so it
// is written whole before wish starts.
static_assert(BOX_SCRIPT.size() <= PIPE_BUF);
constexpr int SCRIPT_FD = 3;
constexpr const char* SCRIPT_PATH = "/dev/fd/3";

// One descriptor, closed with the handle.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  void reset() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
};

// A close-on-exec pipe whose ends lie above the descriptors the child's are moved to (0 and
// SCRIPT_FD), so that moving one never overwrites the other, even when the manager runs with
// its standard descriptors closed.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > SCRIPT_FD) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, SCRIPT_FD + 1);
    ::close(fds[i]);
    fds[i] = moved;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return read_end && write_end;
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool message_box(const std::string& text, const std::string& caption, unsigned type) {
  Fd script_read, script_write, life_read, life_write;
  if (!make_pipe(script_read, script_write) || !make_pipe(life_read, life_write)) return false;
  if (!write_all(script_write.get(), BOX_SCRIPT)) return false;
  script_write.reset();  // wish reads the script up to here

  // "--" ends wish's own options, so a caption such as "-display" stays an argument of the script.
  std::vector<std::string> args = {"wish", SCRIPT_PATH, "--", caption, text, std::to_string(type)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, life_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, script_read.get(), SCRIPT_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, SCRIPT_FD + 1);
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
  script_read.reset();
  life_read.reset();

  // The box is modal: wait as long as the operator takes. `life_write` stays open until then.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
