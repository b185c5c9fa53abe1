#include "platform/message_box.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

// The toolkit's own shell shows the box. The caption, text and type reach the script only as
// its arguments, so nothing in them can ever run as Tcl. Standard input is a socket whose other
// end only the caller holds: it ends when the caller's process ends, however that happens
// (quick_exit, exit, a signal, even SIGKILL), and the box goes with it instead of staying on
// screen after the manager. While the box is up, the caller sends newer captions and texts
// there, each a NUL-ended UTF-8 field, taken as data: they become the box's title and message.
// The message is the label that the toolkit's own box puts at ".__tk__messagebox.msg"; where a
// toolkit has none, the box keeps its first text.
//
// The box is never taller than nine tenths of its screen, so that its button stays on the
// screen under any window manager's frame and panels. Its first text is fitted while the box is
// still withdrawn (the toolkit works out the box's size, and so runs our idle handler, just
// before it places the box), a newer one as it comes. A text too tall at the toolkit's own wrap
// length is wrapped wider, at the least width that fits, up to nine tenths of the screen's.
// When even that is too tall, the lines after its first give way to a note of how many there
// were, as many as must: the first line says what failed, and the last ones how (a command's
// output ends with its error, and a list of failures with the newest). Should that not do,
// the text keeps its last lines alone, and at the last its last line's end, each with its note.
constexpr std::string_view BOX_SCRIPT = R"tcl(
if {[info commands wm] eq ""} { exit 2 }
wm withdraw .
lassign $argv caption text type
if {![string is integer -strict $type]} { exit 2 }
set w .__tk__messagebox
set fields {}
set partial ""
proc take {} {
  if {[catch {read stdin} data] || [eof stdin]} { exit 4 }
  set parts [split $::partial$data \0]
  set ::partial [lindex $parts end]
  lappend ::fields {*}[lrange $parts 0 end-1]
  while {[llength $::fields] >= 2} {
    set ::newer [lrange $::fields 0 1]
    set ::fields [lrange $::fields 2 end]
  }
  retitle
}
proc retitle {} {
  if {![info exists ::newer]} return
  if {![winfo exists $::w.msg]} {
    after cancel retitle
    after 50 retitle
    return
  }
  lassign $::newer caption text
  unset ::newer
  catch {
    wm title $::w [encoding convertfrom utf-8 $caption]
    set ::text [encoding convertfrom utf-8 $text]
    fit
  }
}
proc s {n} { expr {$n == 1 ? "" : "s"} }
proc fits {} {
  update idletasks
  expr {[winfo reqheight $::w] <= $::room}
}
proc wraps {n} {
  $::w.msg configure -wraplength $n
  fits
}
proc shown {l} {
  $::w.msg configure -text [join $l \n]
  fits
}
proc middle {k} { shown [lreplace $::lines 1 $k "\u2026 ($k line[s $k] not shown)"] }
proc cut {k {c 0}} {
  set l [lrange $::lines $k end]
  if {$c} { lset l 0 "\u2026 ($c character[s $c] not shown) [string range [lindex $l 0] $c end]" }
  if {$k} { set l [linsert $l 0 "\u2026 ($k line[s $k] not shown)"] }
  shown $l
}
proc least {lo hi try} {
  while {$lo < $hi} {
    set m [expr {($lo + $hi) / 2}]
    if {[{*}$try $m]} { set hi $m } else { set lo [expr {$m + 1}] }
  }
  {*}$try $hi
}
proc fit {} {
  set w $::w
  if {![winfo exists $w.msg]} {
    after 50 {catch fit}
    return
  }
  set sw [winfo screenwidth $w]
  set sh [winfo screenheight $w]
  set ::room [expr {$sh * 9 / 10}]
  set ::lines [split $::text \n]
  set n [llength $::lines]
  set narrow [winfo pixels $w 3i]
  $w.msg configure -wraplength $narrow
  if {![shown $::lines]} {
    set wide [expr {max($narrow, $sw * 9 / 10 - [winfo reqwidth $w] + [winfo reqwidth $w.msg])}]
    if {[wraps $wide]} {
      least $narrow $wide wraps
    } elseif {($n < 3 || ![least 1 [expr {$n - 2}] middle]) && ($n < 2 || ![least 1 [expr {$n - 1}] cut])} {
      least 1 [string length [lindex $::lines end]] [list cut [expr {$n - 1}]]
    }
  }
  wm geometry $w +[expr {max(0, ($sw - [winfo reqwidth $w]) / 2)}]+[expr {max(0, ($sh - [winfo reqheight $w]) / 2)}]
}
fconfigure stdin -blocking 0 -translation binary
fileevent stdin readable take
set buttons [lindex {ok okcancel abortretryignore yesnocancel yesno retrycancel} [expr {$type & 0xF}]]
set icon [lindex {{} error question warning info} [expr {($type >> 4) & 0xF}]]
set options [list -type $buttons -title $caption -message $text]
if {$icon ne ""} { lappend options -icon $icon }
after idle {catch fit}
if {[catch {tk_messageBox {*}$options}]} { exit 3 }
exit 0
)tcl";

// The script goes to wish through a pipe, read as a file under /dev/fd: nothing is written to
// disk, so nothing is left behind however the manager ends. It fits in the pipe's buffer, so it
// is written whole before wish starts.
static_assert(BOX_SCRIPT.size() <= PIPE_BUF);
constexpr int SCRIPT_FD = 3;
constexpr const char* SCRIPT_PATH = "/dev/fd/3";

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The box reads its end of the pair as standard input; ours is written without the risk of
// SIGPIPE once the box has gone.
bool make_socket_pair(Fd& ours, Fd& theirs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ours.reset(fds[0]);
  theirs.reset(fds[1]);
  return true;
}

// A field of the box's input ends at its NUL, as an argument would.
std::string_view field(const std::string& s) { return std::string_view(s.c_str()); }

}  // namespace

bool message_box(const std::string& text, const std::string& caption, unsigned type) {
  MessageBox box;
  return box.show(text, caption, type) == MessageBox::Outcome::dismissed;
}

MessageBox::MessageBox() : _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageBox::Outcome MessageBox::show(const std::string& text, const std::string& caption, unsigned type) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_up) {
      _pending.emplace(caption, text);
      if (_wake) ::eventfd_write(_wake.get(), 1);
      return Outcome::replaced;
    }
    _up = true;
    _pending.reset();
  }
  bool shown = false;
  try {
    shown = run_box(text, caption, type);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _up = false;
  _pending.reset();
  return shown ? Outcome::dismissed : Outcome::failed;
}

bool MessageBox::replace(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_up) return false;
  _pending.emplace(caption, text);
  if (_wake) ::eventfd_write(_wake.get(), 1);
  return true;
}

std::optional<std::pair<std::string, std::string>> MessageBox::take_pending() {
  std::lock_guard<std::mutex> lock(_mutex);
  return std::exchange(_pending, std::nullopt);
}

bool MessageBox::run_box(const std::string& text, const std::string& caption, unsigned type) {
  Fd script_read, script_write, life, life_theirs;
  if (!make_pipe(script_read, script_write) || !make_socket_pair(life, life_theirs)) return false;
  if (file_io::write_all(script_write.get(), BOX_SCRIPT).error != 0) return false;
  script_write.reset();  // wish reads the script up to here

  // "--" ends wish's own options, so a caption such as "-display" stays an argument of the script.
  SpawnOptions options;
  options.args = {"wish", SCRIPT_PATH, "--", caption, text, std::to_string(type)};
  options.descriptors = {{life_theirs.get(), STDIN_FILENO}, {script_read.get(), SCRIPT_FD}};
  const SpawnResult spawned = spawn(options);
  if (spawned.start_errno != 0) return false;
  const pid_t pid = spawned.pid;
  script_read.reset();
  life_theirs.reset();

  // The box is modal: wait as long as the operator takes. `life` stays open until then, and
  // carries every replacement. The box's end of it closing wakes the wait as its process ends.
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{life.get(), POLLRDHUP, 0}, {_wake.get(), POLLIN, 0}};
    const int n = _wake ? 2 : 1;
    // Should the wait for replacements fail, the box is still waited for, keeping its text.
    if (::poll(fds, n, 1000) < 0 && errno != EINTR) fds[0].revents = POLLERR;
    if (n == 2 && (fds[1].revents & POLLIN)) {
      eventfd_t ignored;
      ::eventfd_read(_wake.get(), &ignored);
    }
    if (const auto newer = take_pending()) {
      std::string frame(field(newer->first));
      frame += '\0';
      frame += field(newer->second);
      frame += '\0';
      file_io::send_all(life.get(), frame);  // a box that has just gone takes nothing; its wait ends below
    }
    // Once the box has let go of its end, its process is ending: wait for that.
    const bool ending = (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    const pid_t r = ::waitpid(pid, &status, ending ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
