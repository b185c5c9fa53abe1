// How tray mode reports an outcome: a balloon, else (for a failure) a warning box, else a log
// record.

#include "gui/tray/tray_mode.hpp"
#include "platform/message_box.hpp"

namespace gui::tray {

void _notify_tray(const std::shared_ptr<tray_icon::Icon>& icon, const std::string& title, const std::string& message,
                  bool ok) {
  try {
    if (icon) {
      bool posted = false;
      try {
        posted = icon->notify(title, ok ? message : "Failed: " + message);
      } catch (...) {
      }
      if (posted) return;
    }
    if (ok) return;
    if (!platform::message_box(message, title, platform::MB_OK | platform::MB_ICONWARNING)) {
      tray_logger().info(title + ": " + message);
    }
  } catch (...) {
    // Reporting never takes its caller down.
  }
}

}  // namespace gui::tray
