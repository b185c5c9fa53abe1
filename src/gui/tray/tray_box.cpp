#include "gui/tray/tray_box.hpp"

#include <algorithm>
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
// Texts kept while the box has not said it shows them: a box that shows no newer text (a toolkit
// without the message label) would otherwise keep them all. What one that falls out of this
// leaves unsaid is settled by an earlier text, or gets the next box.
constexpr std::size_t MAX_HANDED = 32;

// A failure as the log has it, and as a box of several lists it.
std::string entry(const std::string& title, const std::string& message) { return title + ": " + message; }

std::string left_out_note(std::size_t n) {
  return "\u2026 (" + std::to_string(n) + (n == 1 ? " earlier failure not shown)" : " earlier failures not shown)");
}

// Most characters of the note that a message of `chars` characters ends with once cut short.
std::size_t cut_note_chars(std::size_t chars) {
  return count_characters(bounded_message_text(std::string(chars + 1, ' '), 1)) - 1;
}

std::size_t line_feeds(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

void TrayBox::show(const std::string& title, const std::string& message) {
  std::unique_lock lock(_mutex);
  if (!_held.empty()) {
    add(title, message);
    return;
  }
  _held.push_back({_next_id++, title, message});
  // However this ends, no box of this call is up any more, and the next failure brings up its own.
  struct Release {
    TrayBox& box;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      box._held.clear();
      box._handed.clear();
      box._shown.reset();
    }
  } release{*this, lock};
  const auto heard = [this](const platform::MessageBox::Fitted& fitted) {
    std::lock_guard fit_lock(_mutex);
    on_fit(fitted);
  };
  // A failure can join just as the box comes up or goes, too late for it, or its text can reach
  // the box too late to be shown: it gets the next box, on this same thread.
  for (;;) {
    _left_out = 0;
    _cut_to = NPOS;
    _handed.clear();
    _shown.reset();
    fit();
    Version first = compose();
    const std::string shown = std::move(first.text);
    const std::string caption = std::move(first.caption);
    // The box comes up with this text; what it cannot hold whole, no later text of this box will.
    record_left_out(first, {});
    _handed.push_back(first);
    lock.unlock();
    auto outcome = platform::MessageBox::Outcome::failed;
    try {
      outcome = _box.show(shown, caption, BOX_TYPE, first.tag, heard);
    } catch (...) {
    }
    lock.lock();
    if (outcome == platform::MessageBox::Outcome::failed) {
      for (auto& failure : _held) record_once(failure);
      return;
    }
    // Dismissed, showing the last text it said it shows, else its first (a box that cannot fit
    // says nothing, and keeps that). Every failure held when that text was made is settled: seen
    // whole, or recorded when the box showed it. Those that came later get the next box.
    const std::uint64_t settled = _shown ? _shown->last_id : first.last_id;
    std::erase_if(_held, [&](const Failure& f) { return f.id <= settled; });
    if (_held.empty()) return;
  }
}

bool TrayBox::join(const std::string& title, const std::string& message) {
  std::lock_guard lock(_mutex);
  if (_held.empty()) return false;
  add(title, message);
  return true;
}

void TrayBox::add(const std::string& title, const std::string& message) {
  _held.push_back({_next_id++, title, message});
  fit();
  hand_over();
}

// The whole text stays within a message's bound, the newest failure a message's worth of it, as
// a box of its own would show it. The earlier ones fill what is left, newest first, so that the
// latest stay readable; the first that does not fit whole is cut short to the room left, when
// that is enough to say what it was, and those before it leave the box, a note at its top
// counting them. What the box cannot show whole goes to the log once the box shows the text.
void TrayBox::fit() {
  const auto chars = [](const Failure& f) { return count_characters(f.title) + 2 + count_characters(f.message); };
  const std::size_t n = _held.size() - _left_out;
  const auto at = [&](std::size_t i) -> const Failure& { return _held[_left_out + i]; };
  _cut_to = NPOS;
  if (n == 1 && _left_out == 0) return;
  std::size_t all = _left_out > 0 ? count_characters(left_out_note(_left_out)) + SEPARATOR.size() : 0;
  for (std::size_t i = 0; i < n; ++i) all += chars(at(i)) + SEPARATOR.size();
  if (all - SEPARATOR.size() <= gui::detail::MESSAGE_MAX_CHARS) return;

  // Room for the note, at its longest, should any leave.
  const std::size_t budget = gui::detail::MESSAGE_MAX_CHARS - count_characters(left_out_note(_left_out + n)) -
                             SEPARATOR.size();
  std::size_t used = chars(at(n - 1));
  std::size_t kept = 1;
  std::size_t cut_to = NPOS;
  for (; kept < n; ++kept) {
    const Failure& f = at(n - 1 - kept);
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
  _left_out += n - kept;
  _cut_to = cut_to;
}

// One failure is its message, as the box of a single failure shows it; several are listed under
// the newest one's title, each with its own. Each within a message's bound.
TrayBox::Version TrayBox::compose() {
  Version v;
  v.tag = _next_tag++;
  v.first_id = _held[_left_out].id;
  v.last_id = _held.back().id;
  v.caption = _held.back().title;
  if (_held.size() == 1) {
    const Failure& f = _held.front();
    v.text = bounded_message_text(f.message);
    v.placed.push_back(
        {f.id, 0, line_feeds(v.text) + 1, count_characters(f.message) <= gui::detail::MESSAGE_MAX_CHARS});
    return v;
  }
  std::size_t line = 0;
  if (_left_out > 0) {
    v.text = left_out_note(_left_out);
    v.text += SEPARATOR;
    line = line_feeds(SEPARATOR);
  }
  for (std::size_t i = _left_out; i < _held.size(); ++i) {
    if (i > _left_out) {
      v.text += SEPARATOR;
      line += line_feeds(SEPARATOR);
    }
    const Failure& f = _held[i];
    const std::size_t bound = i == _left_out && _cut_to != NPOS ? _cut_to : gui::detail::MESSAGE_MAX_CHARS;
    const std::string shown = entry(f.title, bounded_message_text(f.message, bound));
    const std::size_t lines = line_feeds(shown) + 1;
    v.placed.push_back({f.id, line, lines, count_characters(f.message) <= bound});
    v.text += shown;
    line += lines - 1;
  }
  return v;
}

void TrayBox::hand_over() {
  Version v = compose();
  if (!_box.replace(v.text, v.caption, v.tag)) return;  // not up yet, or gone: the next box shows them
  v.text.clear();
  _handed.push_back(std::move(v));
  if (_handed.size() > MAX_HANDED) _handed.erase(_handed.begin());
}

// The box shows a text it was handed: what that text, or the box's fit of it, leaves out of the
// failures it was made for is recorded now.
void TrayBox::on_fit(const platform::MessageBox::Fitted& fitted) {
  const auto it = std::find_if(_handed.begin(), _handed.end(), [&](const Version& v) { return v.tag == fitted.tag; });
  if (it == _handed.end()) return;
  record_left_out(*it, fitted);
  _shown = std::move(*it);
  _handed.erase(_handed.begin(), it + 1);  // the box takes its texts in order: those before it it never shows
}

void TrayBox::record_left_out(const Version& version, const platform::MessageBox::Fitted& fitted) {
  for (auto& failure : _held) {
    if (failure.id >= version.first_id) break;
    record_once(failure);
  }
  for (const Placed& p : version.placed) {
    if (p.whole && fitted.shows_whole(p.first_line, p.lines)) continue;
    const auto f = std::find_if(_held.begin(), _held.end(), [&](const Failure& f) { return f.id == p.id; });
    if (f != _held.end()) record_once(*f);
  }
}

void TrayBox::record_once(Failure& failure) {
  if (failure.recorded) return;
  failure.recorded = true;
  tray_logger().info(entry(failure.title, failure.message));
}

}  // namespace gui::tray
