#pragma once
// The tray's one warning box. A failure while it is up joins it instead of bringing up a second
// box over it, so the box lists every failure not yet dismissed, newest last, within a message's
// bound. A failure the box cannot show whole (cut short, or left out, to make room for later
// ones) is an INFO record as well, as is every failure when no box can be shown: each failure
// is on the screen until it is dismissed, or in the log.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.hpp"

namespace gui::tray {

class TrayBox {
 public:
  TrayBox() = default;
  TrayBox(const TrayBox&) = delete;
  TrayBox& operator=(const TrayBox&) = delete;

  // Shows the failure and returns once its box has been dismissed (or could not be shown); while
  // a box is up, the failure joins it and the call returns at once.
  void show(const std::string& title, const std::string& message);
  // The failure joins the box that is up, without waiting; false when none is.
  bool join(const std::string& title, const std::string& message);

 private:
  struct Failure {
    std::string title, message;
    bool handed_over = false;  // the box has been given a text that holds it
    bool recorded = false;     // an INFO record has it
  };

  // Under the lock, while a box is up.
  void add(const std::string& title, const std::string& message);
  void fit();
  void hand_over();
  std::string text() const;

  std::mutex _mutex;
  std::vector<Failure> _held;               // oldest first; empty while no box is up
  std::size_t _left_out = 0;                // earlier failures of this box that no longer fit in it at all
  std::size_t _cut_to = std::string::npos;  // characters of the oldest one's message that still fit, or npos
  platform::MessageBox _box;
};

}  // namespace gui::tray
