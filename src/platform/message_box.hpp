#pragma once
// A modal message box with no owner window, shown by a separate process and waited for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace platform {

// Box types, as the Windows call takes them.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_ICONWARNING = 0x30;  // 48 together with MB_OK

// Shows the box and returns once it is dismissed; false when no box could be shown. A box still
// open when the calling process ends, in whatever way, closes with it.
bool message_box(const std::string& text, const std::string& caption, unsigned type);

// One box at a time: while its box is up, a newer caption and text replace the ones it shows
// instead of a second box coming up over it.
//
// The box fits a text to its screen and may leave part of it out; it says which texts it has
// shown, and what it left out of each, so that the caller can keep what the operator cannot see.
// Each text carries the caller's tag for this. A text handed over while the box is up may never be
// shown: a newer one came first, or the box was dismissed before it took it.
class MessageBox {
 public:
  enum class Outcome {
    dismissed,  // this call showed the box, and it has been dismissed
    replaced,   // a box was up already: it shows this caption and text now
    failed,     // no box could be shown
  };

  // The box shows the text tagged `tag` now: all of it but `lines_left_out` of its lines (ended by
  // LF), from line `first_left_out` on (the first is 0), and `chars_cut` characters from the
  // start of the line after those. A box that cannot fit a text says it shows the first whole.
  struct Fitted {
    std::uint64_t tag = 0;
    std::size_t first_left_out = 0, lines_left_out = 0, chars_cut = 0;
    bool whole() const { return lines_left_out == 0 && chars_cut == 0; }
    // Whether lines [first, first + count) are all shown whole.
    bool shows_whole(std::size_t first, std::size_t count) const;
  };
  using FitObserver = std::function<void(const Fitted&)>;

  MessageBox();
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;

  // Shows the box and returns once it is dismissed, as message_box does; while a box is up,
  // returns at once after handing it this caption and text. `on_fit` hears, on this thread and
  // in order, of every text this box shows, all of them before the call returns; it lets nothing
  // out. While a box is up, this call's `on_fit` is not used: the one that showed it hears.
  Outcome show(const std::string& text, const std::string& caption, unsigned type, std::uint64_t tag = 0,
               const FitObserver& on_fit = {});
  // Hands the box that is up this caption and text, without waiting; false when none is up.
  bool replace(const std::string& text, const std::string& caption, std::uint64_t tag = 0);

 private:
  struct Pending {
    std::uint64_t tag;
    std::string caption, text;
  };
  bool run_box(const std::string& text, const std::string& caption, unsigned type, std::uint64_t tag,
               const FitObserver& on_fit);
  std::optional<Pending> take_pending();

  std::mutex _mutex;
  bool _up = false;
  std::optional<Pending> _pending;
  Fd _wake;  // an eventfd: a replacement is pending
};

}  // namespace platform
