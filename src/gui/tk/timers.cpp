// Our timers on the event loop, due by the steady clock.
//
// Tcl 8.6's own timers (`after`, Tcl_CreateTimerHandler) fall due by the wall clock: a step of
// it back (date -s, an NTP correction) holds every pending one for the length of the step, and a
// step forward fires them all at once. Ours keep their own queue ordered by steady-clock due
// times, and one CLOCK_MONOTONIC timerfd, which the loop watches like any descriptor, is armed
// for the earliest. It is armed with the time left rather than an absolute time, so it never
// depends on how a clock's epoch is set.
//
// The due timers run as one event in Tcl's queue, as Tcl's own timers do: window events and
// other sources take turns with them, and only loops that take timer events run them. A run
// takes the timers that were due when it began and made before it, one at a time, so a timer
// that re-arms itself with no delay waits for the next run instead of starving the loop.

#include <sys/timerfd.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "gui/tk/detail.hpp"

namespace gui::tk::detail {

namespace {

using Clock = std::chrono::steady_clock;

// One run of the due timers, waiting in Tcl's event queue; Tcl frees it once it has run.
struct DueEvent {
  Tcl_Event header;  // first, so that Tcl's pointer to it is one to the whole
  Core* core;
};

bool earliest_is_due(const Core& core, Clock::time_point now) {
  return !core.timers.empty() && core.timers.begin()->first.first <= now;
}

// Takes the expiry off the descriptor. Non-blocking: one already taken reads nothing.
void take_expiry(Core& core) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(core.timer_fd.get(), &count, sizeof count);
}

// Sets the descriptor to wake the loop when the earliest timer falls due, or disarms it when
// there is none. A timer already due is left to the loop's own check, so a loop that does not
// take timer events is not woken over and over by it.
void arm(Core& core) {
  itimerspec spec{};
  if (!core.timers.empty()) {
    const auto left = core.timers.begin()->first.first - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    spec.it_value.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero disarms
  }
  [[maybe_unused]] const int rc = ::timerfd_settime(core.timer_fd.get(), 0, &spec, nullptr);
}

int run_due(Tcl_Event* event, int flags) {
  if ((flags & TCL_TIMER_EVENTS) == 0) return 0;  // stays queued for a loop that takes timers
  Core& core = *reinterpret_cast<DueEvent*>(event)->core;
  core.timer_event_queued = false;
  take_expiry(core);
  const Clock::time_point now = Clock::now();
  const TimerId newest = core.next_timer;
  while (core.interp != nullptr && !core.timers.empty()) {
    auto it = core.timers.begin();
    if (it->first.first > now) break;
    // The earliest was made during this run: it and every later one wait for the next.
    if (it->first.second > newest) break;
    std::function<void()> fn = std::move(it->second);
    core.timer_due.erase(it->first.second);
    core.timers.erase(it);
    // A callable may cancel or add timers, or run a nested loop that runs some: the queue is
    // looked at afresh after each.
    run_reported(core, fn);
  }
  if (core.interp != nullptr) arm(core);
  return 1;
}

// Before a wait of a loop that takes timer events: a timer already due means no waiting.
void setup_proc(ClientData cd, int flags) {
  if ((flags & TCL_TIMER_EVENTS) == 0) return;
  if (earliest_is_due(*static_cast<Core*>(cd), Clock::now())) {
    Tcl_Time now{0, 0};
    Tcl_SetMaxBlockTime(&now);
  }
}

// After every such wait: queues one run of the due timers.
void check_proc(ClientData cd, int flags) {
  if ((flags & TCL_TIMER_EVENTS) == 0) return;
  auto& core = *static_cast<Core*>(cd);
  if (core.timer_event_queued || core.interp == nullptr || !earliest_is_due(core, Clock::now())) return;
  auto* event = reinterpret_cast<DueEvent*>(Tcl_Alloc(sizeof(DueEvent)));
  event->header.proc = run_due;
  event->header.nextPtr = nullptr;
  event->core = &core;
  core.timer_event_queued = true;
  Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
}

// The descriptor woke the loop: the check that follows the wait finds what fell due. Armed
// again at once, in case what it was armed for is no longer the earliest.
void expiry_proc(ClientData cd, int) {
  auto& core = *static_cast<Core*>(cd);
  take_expiry(core);
  arm(core);
}

int is_ours(Tcl_Event* event, ClientData cd) {
  return event->proc == run_due && reinterpret_cast<DueEvent*>(event)->core == static_cast<Core*>(cd);
}

}  // namespace

file_io::Fd make_timer_fd() {
  file_io::Fd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) {
    throw std::runtime_error("cannot make the event loop's timer: " + std::system_category().message(errno));
  }
  return fd;
}

void watch_timers(Core& core) {
  Tcl_CreateFileHandler(core.timer_fd.get(), TCL_READABLE, expiry_proc, &core);
  Tcl_CreateEventSource(setup_proc, check_proc, &core);
}

void unwatch_timers(Core& core) {
  Tcl_DeleteEvents(is_ours, &core);
  core.timer_event_queued = false;
  Tcl_DeleteEventSource(setup_proc, check_proc, &core);
  Tcl_DeleteFileHandler(core.timer_fd.get());
  // Destroyed outside the queue: a callable's destructor may itself cancel a timer.
  auto dropped = std::move(core.timers);
  core.timers.clear();
  core.timer_due.clear();
  dropped.clear();
  core.timer_fd.reset();
}

TimerId add_timer(Core& core, std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto due = Clock::now() + std::max(delay, std::chrono::milliseconds::zero());
  const TimerId id = ++core.next_timer;
  const auto it = core.timers.emplace(Core::Due{due, id}, std::move(fn)).first;
  core.timer_due.emplace(id, due);
  if (it == core.timers.begin()) arm(core);
  return id;
}

bool cancel_timer(Core& core, TimerId id) {
  const auto found = core.timer_due.find(id);
  if (found == core.timer_due.end()) return false;
  const auto it = core.timers.find(Core::Due{found->second, id});
  const bool was_earliest = it == core.timers.begin();
  std::function<void()> fn = std::move(it->second);
  core.timers.erase(it);
  core.timer_due.erase(found);
  if (was_earliest) arm(core);
  return true;
}

}  // namespace gui::tk::detail
