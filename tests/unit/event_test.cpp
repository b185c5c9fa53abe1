#include "common/event.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/seccomp_filter.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// The futex calls of one thread, handed to the test by a seccomp filter of that thread alone:
// each stops until the test lets it go on.
class HeldFutexCalls {
 public:
  HeldFutexCalls() = default;
  ~HeldFutexCalls() {
    if (_fd >= 0) ::close(_fd);
  }
  HeldFutexCalls(const HeldFutexCalls&) = delete;
  HeldFutexCalls& operator=(const HeldFutexCalls&) = delete;

  // In the thread to be held; false when this system cannot hand its calls over.
  bool install() {
    std::vector<sock_filter> filter = kxtest::seccomp_filter({SYS_futex}, SECCOMP_RET_USER_NOTIF);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    _fd = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    return _fd >= 0;
  }
  int fd() const { return _fd; }

  // The held call waiting now, if any.
  std::optional<seccomp_notif> take() const {
    seccomp_notif call{};
    if (::ioctl(_fd, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return std::nullopt;
    return call;
  }
  void go_on(const seccomp_notif& call) const {
    seccomp_notif_resp resp{};
    resp.id = call.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(_fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }

 private:
  std::atomic<int> _fd{-1};
};

// Lets every held call of `calls` go on, from the moment it is switched on until it ends.
class GoOn {
 public:
  explicit GoOn(std::vector<const HeldFutexCalls*> calls) : _calls(std::move(calls)) {}
  ~GoOn() {
    switch_on();
    _stop = true;
    _thread.join();
  }
  void switch_on() {
    if (_on.exchange(true)) return;
    _thread = std::thread([this] {
      // A filter whose thread has ended hangs up; a thread that installed none has no filter.
      std::vector<pollfd> fds;
      for (const HeldFutexCalls* c : _calls) fds.push_back({c->fd(), POLLIN, 0});
      while (!_stop) {
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & POLLIN) {
            if (const auto call = _calls[i]->take()) _calls[i]->go_on(*call);
          } else if (fds[i].revents) {
            fds[i].fd = -1;
          }
        }
      }
    });
  }

 private:
  std::vector<const HeldFutexCalls*> _calls;
  std::atomic<bool> _on{false}, _stop{false};
  std::thread _thread;
};

// A one-byte signal between threads that needs no futex call.
class Signal {
 public:
  Signal() : _fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~Signal() { ::close(_fd); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void give() const { ::eventfd_write(_fd, 1); }
  void take() const {
    eventfd_t v;
    ::eventfd_read(_fd, &v);
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Whether thread `tid` of this process is inside a futex call on an address that `on` accepts.
template <class On>
bool in_futex_call(pid_t tid, On on) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string address;
  if (!(in >> nr >> address) || nr != SYS_futex) return false;
  return on(std::stoull(address, nullptr, 16));
}

// An event may be destroyed as soon as a waiter has seen it set: by then set() is done with it.
// So while set() is still at work on it (here held inside its futex call that wakes a blocked
// waiter), no other thread may see it set: one that did could destroy it under set().
TEST(Event, NoThreadSeesItSetWhileSetIsStillAtWorkOnIt) {
  auto event = std::make_unique<threading::Event>();
  const auto inside_event = [begin = reinterpret_cast<std::uintptr_t>(event.get())](std::uint64_t address) {
    return address >= begin && address < begin + sizeof(threading::Event);
  };
  HeldFutexCalls setter_calls, observer_calls;
  Signal setter_ready, observer_ready, observed;
  std::atomic<bool> installed{false}, seen{false};
  std::atomic<pid_t> waiter_tid{0};
  std::optional<seccomp_notif> held_set;  // the setter's call inside set(), held
  GoOn go_on({&setter_calls, &observer_calls});
  std::jthread waiter, setter, observer;
  // On every way out the held calls go on and the waiter is woken, so the threads can be joined.
  struct Release {
    GoOn& go_on;
    const HeldFutexCalls& setter_calls;
    std::optional<seccomp_notif>& held_set;
    threading::Event& event;
    ~Release() {
      go_on.switch_on();
      if (held_set) setter_calls.go_on(*held_set);
      event.set();
    }
  } release{go_on, setter_calls, held_set, *event};

  // A waiter blocked in its wait, for set() to wake.
  waiter = std::jthread([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    event->wait(300s);
  });
  ASSERT_TRUE(kxtest::wait_until([&] { return waiter_tid && in_futex_call(waiter_tid, inside_event); }, 60s));

  setter = std::jthread([&] {
    installed = setter_calls.install();
    setter_ready.give();
    if (installed) event->set();
  });
  setter_ready.take();
  if (!installed) GTEST_SKIP() << "this system cannot hand a thread's system calls to the test (seccomp)";
  // The setter's first futex call on the event: set() waking the waiter. Others go on.
  while (!held_set) {
    pollfd p{setter_calls.fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60'000), 0) << "set() made no futex call on the event";
    const auto call = setter_calls.take();
    if (!call) continue;
    if (inside_event(call->data.args[0])) held_set = call;
    else setter_calls.go_on(*call);
  }

  // Meanwhile another thread asks whether the event is set: it must wait for set() (a futex
  // call on the event) rather than see it set.
  observer = std::jthread([&] {
    const bool held = observer_calls.install();
    observer_ready.give();
    if (!held) return;
    seen = event->is_set();
    observed.give();
  });
  observer_ready.take();
  ASSERT_GE(observer_calls.fd(), 0);
  bool waited = false, answered = false;
  while (!waited && !answered) {
    pollfd p[2] = {{observer_calls.fd(), POLLIN, 0}, {observed.fd(), POLLIN, 0}};
    ASSERT_GT(::poll(p, 2, 60'000), 0) << "the observer neither waited nor answered";
    answered = p[1].revents & POLLIN;
    if (!(p[0].revents & POLLIN)) continue;
    const auto call = observer_calls.take();
    if (!call) continue;
    waited = inside_event(call->data.args[0]);
    observer_calls.go_on(*call);
  }
  EXPECT_TRUE(waited) << "another thread saw the event set while set() was still at work on it";

  go_on.switch_on();
  setter_calls.go_on(*held_set);
  held_set.reset();
  observer.join();
  setter.join();
  waiter.join();
  EXPECT_TRUE(seen) << "once set() is done, the event is seen set";
}

// A wait too long to count in the clock's units still waits, and ends when the event is set.
TEST(Event, WaitTooLongToCountEndsWhenSet) {
  for (const double timeout : {std::numeric_limits<double>::infinity(), 1e300, 300.0 * 365 * 24 * 3600}) {
    threading::Event event;
    const std::jthread setter([&event] {
      std::this_thread::sleep_for(50ms);
      event.set();
    });
    EXPECT_TRUE(event.wait(std::chrono::duration<double>(timeout))) << timeout;
  }
}

}  // namespace
