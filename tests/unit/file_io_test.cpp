#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "support/failing_syscall.hpp"
#include "support/in_child.hpp"
#include "support/planted.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file `fd` had open when `st` was taken: is it still open there? A closed number may be
// taken again meanwhile by another thread's open, of another file.
bool still_open(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

struct stat stat_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  return st;
}

// A descriptor has one owner: whoever holds it last closes it, once.
TEST(Fd, TheLastHolderClosesIt) {
  kxtest::TempDir dir;
  kxtest::write_file(dir / "a", "a");
  kxtest::write_file(dir / "b", "b");
  file_io::Fd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  file_io::Fd b(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  const int a_fd = a.get(), b_fd = b.get();
  const struct stat a_st = stat_of(a_fd), b_st = stat_of(b_fd);

  b = std::move(a);  // b's own file is closed, a's passes to b
  EXPECT_FALSE(a);
  EXPECT_FALSE(still_open(b_fd, b_st));
  EXPECT_EQ(b.get(), a_fd);
  file_io::Fd c(std::move(b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(still_open(a_fd, a_st));

  const int given = c.release();  // given up, not closed
  EXPECT_FALSE(c);
  EXPECT_TRUE(still_open(given, a_st));
  c.reset(given);
  c.reset();
  EXPECT_FALSE(still_open(given, a_st));
}

// A close that is asked for answers what the system said of it (a write-back failure shows only
// there), and leaves nothing held to be closed again, whatever the answer.
TEST(Fd, CloseAnswersTheSystemsVerdict) {
  kxtest::TempDir dir;
  kxtest::write_file(dir / "a", "a");
  file_io::Fd open_file(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(open_file);
  const int number = open_file.get();
  const struct stat st = stat_of(number);
  file_io::Fd none;
  // Far above any descriptor the system hands out: closing it is refused.
  file_io::Fd gone(std::numeric_limits<int>::max());
  const struct {
    const char* what;
    file_io::Fd& fd;
    int answer;
  } cases[] = {
      {"an open file", open_file, 0},
      {"nothing held", none, 0},
      {"a number that names nothing", gone, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.fd.close(), c.answer);
    EXPECT_FALSE(c.fd);
    EXPECT_EQ(c.fd.close(), 0) << "closed twice";
  }
  EXPECT_FALSE(still_open(number, st));
}

// The opened file belongs to the record: it closes with the record, or with whoever it was
// handed to.
TEST(FileIo, AnOpenedFileClosesWithItsRecord) {
  kxtest::TempDir dir;
  kxtest::write_file(dir / "config.json", "{}");
  int fd = -1;
  struct stat st {};
  {
    const file_io::OpenedFile f = file_io::open_regular(dir / "config.json");
    ASSERT_TRUE(f.fd);
    fd = f.fd.get();
    st = stat_of(fd);
    EXPECT_EQ(f.size, 2u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "never inherited by a program we start";
  }
  EXPECT_FALSE(still_open(fd, st)) << "the descriptor outlived its record";

  file_io::Fd kept;
  {
    file_io::OpenedFile f = file_io::open_regular(dir / "config.json");
    ASSERT_TRUE(f.fd);
    kept = std::move(f.fd);
  }
  EXPECT_TRUE(still_open(kept.get(), stat_of(kept.get()))) << "handed over, it stays open";

  // A failed open holds nothing.
  EXPECT_FALSE(file_io::open_regular(dir / "missing.json").fd);
  EXPECT_FALSE(file_io::open_regular(dir.path()).fd);
}

TEST(FileIo, AppendCreatesAndAppends) {
  kxtest::TempDir dir;
  const fs::path log = dir / "a.log";
  EXPECT_TRUE(file_io::append_file(log, "one\n"));
  EXPECT_TRUE(file_io::append_file(log, "two\n"));
  EXPECT_EQ(kxtest::read_file(log), "one\ntwo\n");
  EXPECT_FALSE(file_io::append_file(dir / "missing" / "a.log", "x")) << "the folder is not made";
}

// On a full volume an entry is appended whole or not at all: one that does not fit leaves
// nothing of itself, so the next one that fits starts on a line of its own instead of being
// glued to a torn one.
TEST(FileIo, AppendOnAFullVolumeIsWholeOrNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const std::size_t page = kxtest::SmallVolume::page();
  const std::string fits = "2026-12-17T07:23:38  Latest hang dump\r\n";
  const std::string too_long =
      "2026-12-17T07:23:38  AUTO-RESTART: freeze detected (health_failed_3x_while_process_alive)\r\n";
  struct Case {
    const char* what;
    std::size_t room;  // what is left of the volume: the rest of the page of the log's earlier entry
    std::vector<std::string> entries;
    std::string results;  // one letter per entry: t appended, f refused
    std::string added;    // what follows the earlier entry afterwards
  };
  const Case cases[] = {
      {"the entry fits", 40, {fits}, "t", fits},
      {"the entry would be cut", 40, {too_long}, "f", ""},
      {"no room at all", 0, {fits}, "f", ""},
      {"the next entry after one cut", 40, {too_long, fits}, "ft", fits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(fits.size(), 40u);
    ASSERT_GT(too_long.size(), 40u);
    kxtest::TempDir dir;
    const fs::path log = dir / "server-manager-watchdog.log";
    const std::string earlier = std::string(page - c.room - 2, 'e') + "\r\n";
    const kxtest::ChildResult r = kxtest::run_in_child([&] {
      const kxtest::SmallVolume volume(dir.path(), 4 * page);
      if (!volume.mounted()) return "not set up: " + volume.why();
      if (!volume.fill_leaving_the_last_page_of(log, earlier)) return std::string("not set up: not filled");
      std::string results;
      for (const std::string& entry : c.entries) results += file_io::append_file(log, entry) ? 't' : 'f';
      const std::string text = kxtest::read_file(log);
      if (!text.starts_with(earlier)) return "the earlier entry changed, now " + std::to_string(text.size()) + " bytes";
      return results + "|" + text.substr(earlier.size());
    });
    ASSERT_TRUE(r.ok()) << r.out;
    ASSERT_NE(r.out.rfind("not set up: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out, c.results + "|" + c.added);
  }
}

// An opened file carries its modification time. A failed open tells whether a regular file is
// there all the same, one that could not be opened (or what is there cannot be told), or none is:
// the debug archive fails on the one and leaves the other out.
TEST(FileIo, AFailedOpenTellsWhetherAFileIsThere) {
  kxtest::TempDir dir("kxtest", kxtest::TempDir::Reach::everyone);
  const fs::path file = dir / "kestrix.log";
  kxtest::write_file(file, "private\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const file_io::OpenedFile opened = file_io::open_regular(file);
  ASSERT_TRUE(opened.fd);
  EXPECT_EQ(opened.modified, 1'600'000'000);

  fs::create_symlink(file, dir / "link.log");
  fs::create_symlink(dir / "gone.log", dir / "dangling.log");
  kxtest::PlantedSocket socket(dir / "socket.log");
  struct Case {
    const char* what;
    fs::path path;
    file_io::Links links;
    bool file_there;
  };
  const Case cases[] = {
      {"nothing", dir / "missing.log", file_io::Links::follow, false},
      {"no folder", dir / "missing" / "a.log", file_io::Links::follow, false},
      {"a file in the way of a folder", file / "a.log", file_io::Links::follow, false},
      {"link, refused", dir / "link.log", file_io::Links::refuse, false},
      {"dangling link", dir / "dangling.log", file_io::Links::follow, false},
      {"Unix socket", dir / "socket.log", file_io::Links::follow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const file_io::OpenedFile f = file_io::open_regular(c.path, c.links);
    EXPECT_FALSE(f.fd);
    EXPECT_NE(f.error, 0);
    EXPECT_EQ(f.file_there, c.file_there);
  }

  // Permissions hold for an ordinary user only.
  const fs::path hidden = dir / "private";
  fs::create_directory(hidden);
  kxtest::write_file(hidden / "a.log", "x");
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  const std::string seen = kxtest::run_unprivileged([&] {
    std::string out;
    for (const fs::path& p : {file, hidden / "a.log"}) {
      const file_io::OpenedFile f = file_io::open_regular(p);
      out += std::to_string(f.error) + (f.file_there ? " there" : " none") + ";";
    }
    return out;
  });
  if (::geteuid() == 0) {
    EXPECT_EQ(seen, std::to_string(EACCES) + " there;" + std::to_string(EACCES) + " there;")
        << "an unreadable file, and a file in a folder that may not be searched";
  }
}

// Anything but a regular file in a log's place, planted by whoever else may write the folder,
// is a failed write that never blocks: a link is never followed (the file it points at is
// neither changed nor made), and a FIFO, socket, device or folder is left as it is.
TEST(FileIo, AppendRefusesAnythingButARegularFileInItsPlace) {
  struct Case {
    const char* what;
    // Puts the thing at `log`; may use `victim`, a file beside it; false skips the row.
    std::function<bool(const fs::path& log, const fs::path& victim)> plant;
  };
  std::optional<kxtest::PlantedSocket> socket;
  int fifo_reader = -1;
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& log, const fs::path& victim) {
         kxtest::write_file(victim, "untouched\n");
         fs::create_symlink(victim, log);
         return true;
       }},
      {"dangling link",
       [](const fs::path& log, const fs::path& victim) {
         fs::create_symlink(victim, log);
         return true;
       }},
      {"FIFO without a reader", [](const fs::path& log, const fs::path&) { return ::mkfifo(log.c_str(), 0600) == 0; }},
      {"FIFO with a reader",
       [&](const fs::path& log, const fs::path&) {
         if (::mkfifo(log.c_str(), 0600) != 0) return false;
         fifo_reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return fifo_reader >= 0;
       }},
      {"Unix socket",
       [&](const fs::path& log, const fs::path&) {
         socket.emplace(log);
         return true;
       }},
      {"device", [](const fs::path& log, const fs::path&) { return kxtest::plant_device(log, kxtest::null_device()); }},
      {"folder", [](const fs::path& log, const fs::path&) { return fs::create_directory(log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TempDir dir;
    const fs::path log = dir / "server-manager-watchdog.log";
    const fs::path victim = dir / "victim.txt";
    if (!c.plant(log, victim)) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      std::printf("[  SKIPPED ] %s: cannot be planted without root\n", c.what);
      continue;
    }
    const fs::file_type planted = fs::symlink_status(log).type();
    const bool victim_existed = fs::exists(victim);
    auto write = std::async(std::launch::async, [&] { return file_io::append_file(log, "appended\n"); });
    int release = -1;
    if (write.wait_for(kxtest::scaled(10s)) != std::future_status::ready) {
      ADD_FAILURE() << "the write blocked";
      // A reader lets the blocked open through, so that the test can end; it stays open until
      // the write is done.
      release = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    EXPECT_FALSE(write.get());
    if (release >= 0) ::close(release);
    EXPECT_EQ(fs::symlink_status(log).type(), planted);
    EXPECT_EQ(fs::exists(victim), victim_existed) << "the link's target is not made";
    if (victim_existed) {
      EXPECT_EQ(kxtest::read_file(victim), "untouched\n");
    }
    if (fifo_reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(fifo_reader, buf, sizeof buf), 0) << "nothing reaches the reader";
      ::close(fifo_reader);
      fifo_reader = -1;
    }
    socket.reset();
  }
}

// Only a regular file is read, and nothing in its place is waited on; a link is followed unless
// the caller refuses links.
TEST(FileIo, ReadTakesOnlyARegularFileAndNeverBlocks) {
  struct Case {
    const char* what;
    // Puts the thing at `path`; may use `target`, a file beside it; false skips the row.
    std::function<bool(const fs::path& path, const fs::path& target)> plant;
    file_io::Links links;
    std::optional<std::string> expected;
  };
  std::optional<kxtest::PlantedSocket> socket;
  int fifo_writer = -1;
  int fifo_reader = -1;
  const auto link = [](const fs::path& path, const fs::path& target) {
    kxtest::write_file(target, "target\n");
    fs::create_symlink(target, path);
    return true;
  };
  const auto fifo = [](const fs::path& path, const fs::path&) { return ::mkfifo(path.c_str(), 0600) == 0; };
  const Case cases[] = {
      {"regular file",
       [](const fs::path& path, const fs::path&) {
         kxtest::write_file(path, "own\n");
         return true;
       },
       file_io::Links::refuse, "own\n"},
      {"link, followed", link, file_io::Links::follow, "target\n"},
      {"link, refused", link, file_io::Links::refuse, std::nullopt},
      {"FIFO without a writer", fifo, file_io::Links::follow, std::nullopt},
      {"FIFO with a writer",
       [&](const fs::path& path, const fs::path&) {
         if (::mkfifo(path.c_str(), 0600) != 0) return false;
         // A writer needs a reader to open without blocking; the test's own reader stays idle.
         fifo_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         fifo_writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         return fifo_writer >= 0 && ::write(fifo_writer, "fifo\n", 5) == 5;
       },
       file_io::Links::follow, std::nullopt},
      {"Unix socket",
       [&](const fs::path& path, const fs::path&) {
         socket.emplace(path);
         return true;
       },
       file_io::Links::follow, std::nullopt},
      {"device",
       [](const fs::path& path, const fs::path&) { return kxtest::plant_device(path, kxtest::null_device()); },
       file_io::Links::follow, std::nullopt},
      {"folder", [](const fs::path& path, const fs::path&) { return fs::create_directory(path); },
       file_io::Links::follow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TempDir dir;
    const fs::path path = dir / "config.json";
    if (!c.plant(path, dir / "target.txt")) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      std::printf("[  SKIPPED ] %s: cannot be planted without root\n", c.what);
      continue;
    }
    std::string error;
    auto read = std::async(std::launch::async, [&] { return file_io::read_file(path, &error, c.links); });
    if (read.wait_for(kxtest::scaled(10s)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocked";
      // Once every writer has gone, the blocked open or read goes through, so that the test can end.
      if (fifo_writer < 0) fifo_writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ::close(fifo_writer);
      fifo_writer = -1;
    }
    const std::optional<std::string> got = read.get();
    EXPECT_EQ(got, c.expected);
    if (!got) {
      EXPECT_FALSE(error.empty()) << "a failure says why";
    }
    for (int* fd : {&fifo_writer, &fifo_reader}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    socket.reset();
  }
}

// ---- The read and write loops

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// A handler of SIGUSR1 without SA_RESTART while it lives: a signal makes a blocked read or write
// of a pipe give up (EINTR) or return what it had done so far.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = count_interruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &sa, &_old), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &_old, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction _old {};
};

// Whether thread `tid` of this process sleeps in system call `nr`: a read of an empty pipe, or
// a write to a full one, rather than one that is on its way in or out.
bool sleeps_in(pid_t tid, long nr) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream call(task + "/syscall");
  long in_call = -1;
  if (!(call >> in_call) || in_call != nr) return false;
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(") ");
  return name_end != std::string::npos && line.compare(name_end + 2, 1, "S") == 0;
}

// A call made on a thread of its own, so that the test can act on the other end of a pipe while
// the call waits in it. The thread blocks SIGPIPE and tells whether one came.
class CallOnThread {
 public:
  explicit CallOnThread(std::function<file_io::IoResult()> call)
      : _thread([this, call = std::move(call)] {
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          _tid = static_cast<pid_t>(::syscall(SYS_gettid));
          _result = call();
          sigset_t pending;
          _sigpipe = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
          _returned = true;
        }) {}
  ~CallOnThread() {
    if (_thread.joinable()) _thread.join();
  }
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;

  // Waits until the call sleeps in system call `nr`, or has returned.
  bool waits_in(long nr) const {
    return kxtest::wait_until([&] { return _returned || (_tid && sleeps_in(_tid, nr)); }, 60s);
  }
  bool returned() const { return _returned; }
  // Signals the thread and waits until its handler has run, by when the call it was in is over.
  void interrupt() {
    if (_returned) return;  // said already
    const int before = interruptions.load();
    ASSERT_EQ(::pthread_kill(_thread.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(kxtest::wait_until([&] { return interruptions.load() > before; }, 60s));
  }
  file_io::IoResult result() {
    _thread.join();
    return _result;
  }
  bool sigpipe() const { return _sigpipe; }

 private:
  std::atomic<pid_t> _tid{0};
  std::atomic<bool> _returned{false};
  file_io::IoResult _result;
  bool _sigpipe = false;
  std::thread _thread;  // last: it starts once the rest is there
};

struct Pipe {
  file_io::Fd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Bytes that tell where in a long write each came from.
std::string numbered_bytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Everything the pipe brings until the writer `call` has returned and the pipe is empty.
std::string take_all(int fd, const CallOnThread& call) {
  std::string got;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    } else if (call.returned()) {
      break;
    }
  }
  return got;
}

// A read goes on after a short read and after a signal, up to what was asked for or the end of
// the file; a write goes on after a signal cut it short or interrupted it before a byte went.
TEST(IoLoops, ReadsAndWritesGoOnUntilDoneOrTheEnd) {
  enum class Call { read_into_buffer, read_to_end, write };
  struct Step {
    enum { put, interrupt, hang_up, take } action;
    std::string bytes;  // what `put` puts in the pipe
  };
  struct Case {
    const char* what;
    Call call;
    std::size_t size;         // what a buffer read asks for, or what the write writes
    std::string before;       // in the pipe when the call is made
    std::vector<Step> steps;  // in turn, each once the call waits in its read or write
    std::string expected;     // what a read reads (a write must write all it was given)
  };
  const std::size_t longer_than_a_pipe = 3 * 65536 + 17;
  const Case cases[] = {
      {"a read of pieces",
       Call::read_into_buffer,
       16,
       "ab",
       {{Step::put, "cd"}, {Step::put, "ef"}, {Step::hang_up}},
       "abcdef"},
      {"a read a signal interrupts",
       Call::read_into_buffer,
       16,
       "",
       {{Step::interrupt}, {Step::put, "xyz"}, {Step::hang_up}},
       "xyz"},
      {"a read that fills the buffer", Call::read_into_buffer, 4, "ab", {{Step::put, "cdef"}}, "abcd"},
      {"a read at the end", Call::read_into_buffer, 16, "", {{Step::hang_up}}, ""},
      {"a read to the end",
       Call::read_to_end,
       0,
       "ab",
       {{Step::put, "cd"}, {Step::interrupt}, {Step::put, "ef"}, {Step::hang_up}},
       "abcdef"},
      // The first signal cuts the write short once the pipe is full; the second comes while the
      // rest waits for room, before a byte of it went.
      {"a write into a full pipe",
       Call::write,
       longer_than_a_pipe,
       "",
       {{Step::interrupt}, {Step::interrupt}, {Step::take}},
       ""},
  };
  const InterruptingSignal signal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write_end.get(), c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
    const std::string written = numbered_bytes(c.call == Call::write ? c.size : 0);
    std::string buffer(c.size, '\0'), text;
    const int in = pipe.read_end.get(), out = pipe.write_end.get();
    CallOnThread call([&]() -> file_io::IoResult {
      switch (c.call) {
        case Call::read_into_buffer: return file_io::read_all(in, buffer.data(), buffer.size());
        case Call::read_to_end: return file_io::read_all(in, text);
        case Call::write: return file_io::write_all(out, written);
      }
      return {};
    });
    const long waited_in = c.call == Call::write ? SYS_write : SYS_read;
    std::string taken;
    for (const Step& step : c.steps) {
      EXPECT_TRUE(call.waits_in(waited_in));
      EXPECT_FALSE(call.returned()) << "returned before the end";
      switch (step.action) {
        case Step::put:
          ASSERT_EQ(::write(out, step.bytes.data(), step.bytes.size()), static_cast<ssize_t>(step.bytes.size()));
          break;
        case Step::interrupt: call.interrupt(); break;
        case Step::hang_up: pipe.write_end.reset(); break;
        case Step::take: taken = take_all(in, call); break;
      }
    }
    const file_io::IoResult r = call.result();
    EXPECT_EQ(r.error, 0) << std::strerror(r.error);
    if (c.call == Call::write) {
      EXPECT_EQ(r.done, written.size());
      EXPECT_TRUE(taken == written) << "the reader got " << taken.size() << " of " << written.size() << " bytes";
    } else {
      const std::string got = c.call == Call::read_to_end ? text : buffer.substr(0, r.done);
      EXPECT_EQ(r.done, c.expected.size());
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A failure says how far the call got and why it stopped; a write that takes nothing is one
// too, rather than a loop without end, and a socket whose peer has gone raises no SIGPIPE.
TEST(IoLoops, AFailureSaysHowFarItGotAndWhy) {
  kxtest::TempDir dir;
  struct Case {
    const char* what;
    std::function<file_io::IoResult()> call;  // made on a thread of its own
    std::size_t done;
    int error;
    bool quiet;  // no SIGPIPE may come
  };
  Pipe full;
  ASSERT_EQ(::fcntl(full.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const int room = ::fcntl(full.write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  Pipe unread;
  unread.read_end.reset();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  file_io::Fd ours(pair[0]), peer(pair[1]);
  peer.reset();
  Pipe taking_nothing;
  file_io::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const Case cases[] = {
      {"a full pipe that does not wait",
       [&] { return file_io::write_all(full.write_end.get(), numbered_bytes(static_cast<std::size_t>(room) + 1000)); },
       static_cast<std::size_t>(room), EAGAIN, false},
      {"a pipe nobody reads", [&] { return file_io::write_all(unread.write_end.get(), "lost"); }, 0, EPIPE, false},
      {"a socket whose peer has gone", [&] { return file_io::send_all(ours.get(), "lost"); }, 0, EPIPE, true},
      {"a write that takes nothing",
       [&]() -> file_io::IoResult {
         // Only this thread's writes answer 0.
         if (!kxtest::fail_syscall(SYS_write, 0)) return {0, -1};
         return file_io::write_all(taking_nothing.write_end.get(), "kept");
       },
       0, EIO, false},
      {"a folder read to its end",
       [&] {
         std::string out;
         return file_io::read_all(folder.get(), out);
       },
       0, EISDIR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallOnThread call(c.call);
    ASSERT_TRUE(kxtest::wait_until([&] { return call.returned(); }, 60s)) << "the call did not end";
    const file_io::IoResult r = call.result();
    EXPECT_EQ(r.done, c.done);
    EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
    if (c.quiet) {
      EXPECT_FALSE(call.sigpipe());
    }
  }
}

// pread_all reads from its offset up to the end of the file, without moving the descriptor's
// position; read_all reads a file to its end whatever its length.
TEST(IoLoops, FileReadsStopAtTheEnd) {
  kxtest::TempDir dir;
  kxtest::write_file(dir / "ten", "0123456789");
  file_io::Fd ten(::open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ten);
  ASSERT_EQ(::lseek(ten.get(), 1, SEEK_SET), 1);
  Pipe pipe;
  struct Case {
    const char* what;
    int fd;
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
    int error;
  };
  const Case preads[] = {
      {"within the file", ten.get(), 3, 4, "3456", 0},   {"across its end", ten.get(), 8, 4, "89", 0},
      {"at its end", ten.get(), 10, 4, "", 0},           {"past its end", ten.get(), 20, 4, "", 0},
      {"a pipe", pipe.read_end.get(), 0, 4, "", ESPIPE},
  };
  for (const Case& c : preads) {
    SCOPED_TRACE(c.what);
    std::string buffer(c.size, '\0');
    const file_io::IoResult r = file_io::pread_all(c.fd, buffer.data(), buffer.size(), c.offset);
    EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
    EXPECT_EQ(buffer.substr(0, r.done), c.expected);
  }
  EXPECT_EQ(::lseek(ten.get(), 0, SEEK_CUR), 1) << "the position moved";

  for (const std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    const std::string bytes = numbered_bytes(size);
    kxtest::write_file(dir / "file", bytes);
    file_io::Fd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string got = "kept:";
    const file_io::IoResult r = file_io::read_all(fd.get(), got);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.done, size);
    EXPECT_TRUE(got == "kept:" + bytes) << "read " << got.size() << " bytes";
  }
}

}  // namespace
