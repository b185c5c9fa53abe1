#include "gui/tray/tray_box.hpp"

#include <string_view>
#include <utility>

#include "gui/tray/tray_mode.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui::tray {
namespace {

constexpr unsigned BOX_TYPE = platform::MB_OK | platform::MB_ICONWARNING;
constexpr std::string_view SEPARATOR = "\n\n";  // a blank line between two failures
constexpr std::size_t NPOS = std::string::npos;
// Least room an earlier failure is cut to rather than left out: its title and a line of it.
constexpr std::size_t LEAST_SHARE = 200;

// A failure as the log has it, and as a box of several lists it.
std::string entry(const std::string& title, const std::string& message) { return title + ": " + message; }

void record(const std::string& title, const std::string& message) { tray_logger().info(entry(title, message)); }

std::string left_out_note(std::size_t n) {
  return "\u2026 (" + std::to_string(n) + (n == 1 ? " earlier failure not shown)" : " earlier failures not shown)");
}

// Most characters of the note that a message of `chars` characters ends with once cut short.
std::size_t cut_note_chars(std::size_t chars) {
  return count_characters(bounded_message_text(std::string(chars + 1, ' '), 1)) - 1;
}

}  // namespace

void TrayBox::show(const std::string& title, const std::string& message) {
  std::unique_lock lock(_mutex);
  if (!_held.empty()) {
    add(title, message);
    return;
  }
  _held.push_back({title, message});
  _left_out = 0;
  _cut_to = NPOS;
  // However this ends, no box of this call is up any more, and the next failure brings up its own.
  struct Release {
    std::vector<Failure>& held;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      held.clear();
    }
  } release{_held, lock};
  // A failure can join just as the box comes up or goes, too late for it: it gets the next box,
  // on this same thread.
  for (;;) {
    const std::string shown = text();
    const std::string caption = _held.back().title;
    for (auto& failure : _held) failure.handed_over = true;
    lock.unlock();
    auto outcome = platform::MessageBox::Outcome::failed;
    try {
      outcome = _box.show(shown, caption, BOX_TYPE);
    } catch (...) {
    }
    lock.lock();
    if (outcome == platform::MessageBox::Outcome::failed) {
      for (const auto& failure : _held) {
        if (!failure.recorded) record(failure.title, failure.message);
      }
      return;
    }
    std::erase_if(_held, [](const Failure& failure) { return failure.handed_over; });
    if (_held.empty()) return;
    _left_out = 0;
    _cut_to = NPOS;
    fit();
  }
}

bool TrayBox::join(const std::string& title, const std::string& message) {
  std::lock_guard lock(_mutex);
  if (_held.empty()) return false;
  add(title, message);
  return true;
}

void TrayBox::add(const std::string& title, const std::string& message) {
  _held.push_back({title, message});
  fit();
  hand_over();
}

// The whole text stays within a message's bound, the newest failure whole: it is a message's
// worth already, as a box of its own would show it. The earlier ones fill what is left, newest
// first, so that the latest stay readable; the first that does not fit whole is cut short to the
// room left, when that is enough to say what it was, and those before it leave the box, a note
// at its top counting them. Each one that the box cannot show whole goes to the log.
void TrayBox::fit() {
  const auto chars = [](const Failure& f) { return count_characters(f.title) + 2 + count_characters(f.message); };
  const std::size_t n = _held.size();
  _cut_to = NPOS;
  if (n == 1 && _left_out == 0) return;
  std::size_t all = _left_out > 0 ? count_characters(left_out_note(_left_out)) + SEPARATOR.size() : 0;
  for (const auto& f : _held) all += chars(f) + SEPARATOR.size();
  if (all - SEPARATOR.size() <= gui::detail::MESSAGE_MAX_CHARS) return;

  // Room for the note, at its longest, should any leave.
  const std::size_t budget = gui::detail::MESSAGE_MAX_CHARS - count_characters(left_out_note(_left_out + n)) -
                             SEPARATOR.size();
  std::size_t used = chars(_held.back());
  std::size_t kept = 1;
  std::size_t cut_to = NPOS;
  for (; kept < n; ++kept) {
    const Failure& f = _held[n - 1 - kept];
    const std::size_t room = budget > used + SEPARATOR.size() ? budget - used - SEPARATOR.size() : 0;
    if (chars(f) <= room) {
      used += SEPARATOR.size() + chars(f);
      continue;
    }
    const std::size_t overhead = count_characters(f.title) + 2 + cut_note_chars(count_characters(f.message));
    if (room >= LEAST_SHARE && room > overhead) {
      cut_to = room - overhead;
      ++kept;
    }
    break;
  }
  const std::size_t gone = n - kept;
  for (std::size_t i = 0; i < gone + (cut_to != NPOS ? 1 : 0); ++i) {
    if (!_held[i].recorded) record(_held[i].title, _held[i].message);
    _held[i].recorded = true;
  }
  _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(gone));
  _left_out += gone;
  _cut_to = cut_to;
}

void TrayBox::hand_over() {
  if (!_box.replace(text(), _held.back().title)) return;  // not up yet, or gone: the next box shows them
  for (auto& failure : _held) failure.handed_over = true;
}

// One failure is its message under its title, as the box of a single failure shows it; several
// are listed under the newest one's title, each with its own.
std::string TrayBox::text() const {
  if (_held.size() == 1 && _left_out == 0) return _held.front().message;
  std::string out;
  if (_left_out > 0) {
    out = left_out_note(_left_out);
    out += SEPARATOR;
  }
  for (std::size_t i = 0; i < _held.size(); ++i) {
    if (i > 0) out += SEPARATOR;
    const Failure& f = _held[i];
    out += entry(f.title, i == 0 && _cut_to != NPOS ? bounded_message_text(f.message, _cut_to) : f.message);
  }
  return out;
}

}  // namespace gui::tray
