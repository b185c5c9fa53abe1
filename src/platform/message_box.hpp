#pragma once
// A modal message box with no owner window, shown by a separate process and waited for.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
class MessageBox {
 public:
  enum class Outcome {
    dismissed,  // this call showed the box, and it has been dismissed
    replaced,   // a box was up already: it shows this caption and text now
    failed,     // no box could be shown
  };

  MessageBox();
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;

  // Shows the box and returns once it is dismissed, as message_box does; while a box is up,
  // returns at once after handing it this caption and text.
  Outcome show(const std::string& text, const std::string& caption, unsigned type);
  // Hands the box that is up this caption and text, without waiting; false when none is up.
  bool replace(const std::string& text, const std::string& caption);

 private:
  bool run_box(const std::string& text, const std::string& caption, unsigned type);
  std::optional<std::pair<std::string, std::string>> take_pending();

  std::mutex _mutex;
  bool _up = false;
  std::optional<std::pair<std::string, std::string>> _pending;  // caption, text
  Fd _wake;                                                     // an eventfd: a replacement is pending
};

}  // namespace platform
