#include "platform/message_box.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

// The toolkit's own shell shows the box. The tag, caption, text and type reach the script only
// as its arguments, so nothing in them can ever run as Tcl. Standard input is a socket whose
// other end only the caller holds: it ends when the caller's process ends, however that happens
// (quick_exit, exit, a signal, even SIGKILL), and the box goes with it instead of staying on
// screen after the manager. While the box is up, the caller sends newer texts there, each as
// three NUL-ended UTF-8 fields (tag, caption, text), taken as data: they become the box's title
// and message. The message is the label that the toolkit's own box puts at
// ".__tk__messagebox.msg"; where a toolkit has none, the box keeps its first text, as that
// toolkit shows it, and takes no newer one.
//
// The box is never taller than nine tenths of its screen, so that its button stays on the
// screen under any window manager's frame and panels. Its first text is fitted while the box is
// still withdrawn (the toolkit works out the box's size, and so runs our idle handler, just
// before it places the box), a newer one as it comes: newer ones are read only once the box
// waits for the operator, so its label is there by then or never will be. A text too tall at the
// toolkit's own wrap length is wrapped wider, at the least width that fits, up to nine tenths of
// the screen's. When even that is too tall, the lines after its first give way to a note of how
// many there were, as many as must: the first line says what failed, and the last ones how (a
// command's output ends with its error, and a list of failures with the newest). Should that not
// do, the text keeps its last lines alone, and at the last its last line's end, each with its
// note.
//
// After each fit the box says on standard output, a line of four numbers, which text it shows
// (its tag) and what it left out of it: the first line left out, how many, and how many
// characters of the line after them (MessageBox::Fitted).
constexpr std::string_view BOX_SCRIPT = R"tcl(
if {[info commands wm] eq ""} { exit 2 }
wm withdraw .
lassign $argv tag caption text type
if {![string is integer -strict $type] || ![string is wideinteger -strict $tag]} { exit 2 }
set w .__tk__messagebox
set fields {}
set partial ""
proc take {} {
  if {[catch {read stdin} data] || [eof stdin]} { exit 4 }
  set parts [split $::partial$data \0]
  set ::partial [lindex $parts end]
  lappend ::fields {*}[lrange $parts 0 end-1]
  set newer {}
  while {[llength $::fields] >= 3} {
    set newer [lrange $::fields 0 2]
    set ::fields [lrange $::fields 3 end]
  }
  lassign $newer tag caption text
  if {![string is wideinteger -strict $tag] || ![winfo exists $::w.msg]} return
  catch {
    wm title $::w [encoding convertfrom utf-8 $caption]
    set ::text [encoding convertfrom utf-8 $text]
    set ::tag $tag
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
proc middle {k} {
  set ::out "1 $k 0"
  shown [lreplace $::lines 1 $k "\u2026 ($k line[s $k] not shown)"]
}
proc cut {k {c 0}} {
  set ::out "0 $k $c"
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
proc place {} {
  set w $::w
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
proc fit {} {
  set ::out "0 0 0"
  if {[winfo exists $::w.msg]} place
  catch {
    puts "$::tag $::out"
    flush stdout
  }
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

// One of the box's lines on what it shows: four numbers, else nothing.
std::optional<MessageBox::Fitted> parse_fitted(std::string_view line) {
  std::uint64_t values[4];
  const char* p = line.data();
  const char* const end = p + line.size();
  for (std::uint64_t& v : values) {
    if (p != line.data()) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return MessageBox::Fitted{values[0], static_cast<std::size_t>(values[1]), static_cast<std::size_t>(values[2]),
                            static_cast<std::size_t>(values[3])};
}

// What the box says on its standard output, read as it comes and passed on line by line.
class FitReader {
 public:
  FitReader(Fd fd, const MessageBox::FitObserver& on_fit) : _fd(std::move(fd)), _on_fit(on_fit) {}
  int fd() const { return _fd.get(); }
  // Reads what is there now; false once the box's end has closed (or the read failed).
  bool read_some() {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(_fd.get(), buf, sizeof buf);
      if (n > 0) {
        take(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      _fd.reset();
      return false;
    }
  }

 private:
  void take(std::string_view data) {
    _partial.append(data);
    std::size_t begin = 0;
    for (std::size_t lf; (lf = _partial.find('\n', begin)) != std::string::npos; begin = lf + 1) {
      const auto fitted = parse_fitted(std::string_view(_partial).substr(begin, lf - begin));
      if (fitted && _on_fit) {
        try {
          _on_fit(*fitted);
        } catch (...) {
        }
      }
    }
    _partial.erase(0, begin);
    if (_partial.size() > 4096) _partial.clear();  // no line of ours is this long
  }

  Fd _fd;
  const MessageBox::FitObserver& _on_fit;
  std::string _partial;
};

}  // namespace

bool MessageBox::Fitted::shows_whole(std::size_t first, std::size_t count) const {
  const std::size_t touched = lines_left_out + (chars_cut > 0 ? 1 : 0);
  return touched == 0 || count == 0 || first + count <= first_left_out || first >= first_left_out + touched;
}

bool message_box(const std::string& text, const std::string& caption, unsigned type) {
  MessageBox box;
  return box.show(text, caption, type) == MessageBox::Outcome::dismissed;
}

MessageBox::MessageBox() : _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageBox::Outcome MessageBox::show(const std::string& text, const std::string& caption, unsigned type,
                                     std::uint64_t tag, const FitObserver& on_fit) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_up) {
      _pending = Pending{tag, caption, text};
      if (_wake) ::eventfd_write(_wake.get(), 1);
      return Outcome::replaced;
    }
    _up = true;
    _pending.reset();
  }
  bool shown = false;
  try {
    shown = run_box(text, caption, type, tag, on_fit);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _up = false;
  _pending.reset();
  return shown ? Outcome::dismissed : Outcome::failed;
}

bool MessageBox::replace(const std::string& text, const std::string& caption, std::uint64_t tag) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_up) return false;
  _pending = Pending{tag, caption, text};
  if (_wake) ::eventfd_write(_wake.get(), 1);
  return true;
}

std::optional<MessageBox::Pending> MessageBox::take_pending() {
  std::lock_guard<std::mutex> lock(_mutex);
  return std::exchange(_pending, std::nullopt);
}

bool MessageBox::run_box(const std::string& text, const std::string& caption, unsigned type, std::uint64_t tag,
                         const FitObserver& on_fit) {
  Fd script_read, script_write, life, life_theirs, said, said_theirs;
  if (!make_pipe(script_read, script_write) || !make_socket_pair(life, life_theirs) || !make_pipe(said, said_theirs) ||
      ::fcntl(said.get(), F_SETFL, O_NONBLOCK) != 0)
    return false;
  if (file_io::write_all(script_write.get(), BOX_SCRIPT).error != 0) return false;
  script_write.reset();  // wish reads the script up to here

  // "--" ends wish's own options, so a caption such as "-display" stays an argument of the script.
  SpawnOptions options;
  options.args = {"wish", SCRIPT_PATH, "--", std::to_string(tag), caption, text, std::to_string(type)};
  options.descriptors = {
      {life_theirs.get(), STDIN_FILENO}, {said_theirs.get(), STDOUT_FILENO}, {script_read.get(), SCRIPT_FD}};
  const SpawnResult spawned = spawn(options);
  if (spawned.start_errno != 0) return false;
  const pid_t pid = spawned.pid;
  script_read.reset();
  life_theirs.reset();
  said_theirs.reset();
  FitReader reports(std::move(said), on_fit);
  bool reading = true;

  // The box is modal: wait as long as the operator takes. `life` stays open until then, and
  // carries every replacement. The box's end of it closing wakes the wait as its process ends.
  int status = 0;
  for (;;) {
    pollfd fds[3] = {{life.get(), POLLRDHUP, 0}, {reading ? reports.fd() : -1, POLLIN, 0}, {_wake.get(), POLLIN, 0}};
    const nfds_t n = _wake ? 3 : 2;
    // Should the wait for replacements fail, the box is still waited for, keeping its text.
    if (::poll(fds, n, 1000) < 0 && errno != EINTR) fds[0].revents = POLLERR;
    if (fds[1].revents != 0) reading = reports.read_some();
    if (n == 3 && (fds[2].revents & POLLIN)) {
      eventfd_t ignored;
      ::eventfd_read(_wake.get(), &ignored);
    }
    if (const auto newer = take_pending()) {
      std::string frame = std::to_string(newer->tag);
      frame += '\0';
      frame += field(newer->caption);
      frame += '\0';
      frame += field(newer->text);
      frame += '\0';
      file_io::send_all(life.get(), frame);  // a box that has just gone takes nothing; its wait ends below
    }
    // Once the box has let go of its end, its process is ending: wait for that.
    const bool ending = (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    const pid_t r = ::waitpid(pid, &status, ending ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
  }
  // What the box said last is in the pipe by now.
  if (reading) reports.read_some();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
