// How tray mode reports an outcome: a balloon, else (for a failure) a warning box, else a log
// record.

#include "common/named_thread.hpp"
#include "gui/tray/tray_mode.hpp"
#include "platform/message_box.hpp"

namespace gui::tray {
namespace {

void show_box(const std::string& title, const std::string& message) {
  if (!platform::message_box(message, title, platform::MB_OK | platform::MB_ICONWARNING)) {
    tray_logger().info(title + ": " + message);
  }
}

}  // namespace

void _notify_tray(const std::shared_ptr<tray_icon::Icon>& icon, const std::string& title, const std::string& message,
                  bool ok) {
  try {
    const std::string text = ok ? message : "Failed: " + message;
    if (icon && icon->on_loop_thread()) {
      // The icon's own thread (a menu callback) never waits on the notification server: the
      // balloon is handed over, and only when it could not be posted does a failure's box
      // come up, on a thread of its own so that neither the menu nor later balloons wait on it.
      try {
        icon->notify_later(title, text, [title, message, ok](bool posted) {
          if (posted || ok) return;
          try {
            threading::start_background_thread(
                "tray-box", [title, message] { show_box(title, message); }, threading::ignore_uncaught);
          } catch (...) {
            tray_logger().info(title + ": " + message);
          }
        });
      } catch (...) {
        if (!ok) tray_logger().info(title + ": " + message);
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
    show_box(title, message);
  } catch (...) {
    // Reporting never takes its caller down.
  }
}

}  // namespace gui::tray
