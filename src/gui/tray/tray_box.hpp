#pragma once
// The tray's one warning box. A failure while it is up joins it instead of bringing up a second
// box over it, so the box lists every failure not yet dismissed, newest last, within a message's
// bound. A failure the box does not show whole is an INFO record, once: one cut short or left
// out to keep within that bound or to make room for later ones, one whose lines the box leaves
// out to fit its screen, and every failure when no box can be shown. Each failure is on the
// screen until it is dismissed, or in the log; one shown whole is not in the log. A failure
// whose text the box was dismissed before showing gets the next box.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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
    std::uint64_t id;
    std::string title, message;
    bool recorded = false;  // an INFO record has it
  };
  // A failure in a text handed to the box, and its lines there.
  struct Placed {
    std::uint64_t id;
    std::size_t first_line = 0, lines = 0;
    bool whole = true;  // the text holds it whole, before the box fits it
  };
  // A text handed to the box, under its tag, and the failures held when it was made: those up to
  // `last_id`, those before `first_id` left out of it.
  struct Version {
    std::uint64_t tag = 0;
    std::uint64_t first_id = 0, last_id = 0;
    std::vector<Placed> placed;
    std::string text, caption;  // kept only until handed over
  };

  // Under the lock, while a box is up.
  void add(const std::string& title, const std::string& message);
  void fit();
  Version compose();
  void hand_over();
  void on_fit(const platform::MessageBox::Fitted& fitted);
  void record_left_out(const Version& version, const platform::MessageBox::Fitted& fitted);
  void record_once(Failure& failure);

  std::mutex _mutex;
  std::vector<Failure> _held;               // oldest first; empty while no box is up
  std::size_t _left_out = 0;                // how many of the first of them no longer fit in the box
  std::size_t _cut_to = std::string::npos;  // characters of the oldest one in it that still fit, or npos
  std::uint64_t _next_id = 0;
  std::uint64_t _next_tag = 0;
  std::vector<Version> _handed;   // handed to the box that is up and not yet shown by it, oldest first
  std::optional<Version> _shown;  // the last that box said it shows
  platform::MessageBox _box;
};

}  // namespace gui::tray
