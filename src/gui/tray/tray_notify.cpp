// How tray mode reports an outcome: a balloon, else (for a failure) a warning box, else a log
// record. One warning box at most is up: a failure while it is up joins that box (tray_box.hpp),
// so boxes never pile up over each other and none replaces another. An outcome's message can be
// a command's whole output: a balloon gets a message's worth of it, and the box the whole, which
// it cuts to fit and keeps in the log what it cannot show.

#include "common/named_thread.hpp"
#include "gui/tray/tray_box.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui::tray {
namespace {

// Never destroyed: a box's thread may still wait on it while the process ends.
TrayBox& tray_box() {
  static auto* box = new TrayBox();
  return *box;
}

void record(const std::string& title, const std::string& message) { tray_logger().info(title + ": " + message); }

// Holds the calling thread until the box is dismissed, unless one is up already.
void show_box(const std::string& title, const std::string& message) { tray_box().show(title, message); }

}  // namespace

void _notify_tray(const std::shared_ptr<tray_icon::Icon>& icon, const std::string& title,
                  const std::string& whole_message, bool ok) {
  try {
    const std::string message = bounded_message_text(whole_message);
    const std::string text = ok ? message : "Failed: " + message;
    if (icon && icon->on_loop_thread()) {
      // The icon's own thread (a menu callback) never waits on the notification server: the
      // balloon is handed over, and only when it could not be posted does a failure reach the
      // box: the one up now, or a new one on a thread of its own so that neither the menu nor
      // later balloons wait on it.
      try {
        icon->notify_later(title, text, [title, failure = ok ? std::string() : whole_message, ok](bool posted) {
          if (posted || ok) return;
          try {
            if (tray_box().join(title, failure)) return;
            threading::start_background_thread(
                "tray-box", [title, failure] { show_box(title, failure); }, report_thread_end);
          } catch (...) {
            record(title, failure);
          }
        });
      } catch (...) {
        if (!ok) record(title, whole_message);
      }
      return;
    }
    if (icon) {
      bool posted = false;
      try {
        posted = icon->notify(title, text);
      } catch (...) {
      }
      if (posted) return;
    }
    if (ok) return;
    show_box(title, whole_message);
  } catch (...) {
    // Reporting never takes its caller down.
  }
}

}  // namespace gui::tray
