#pragma once
// A notification-area host for tests: a StatusNotifierWatcher and a notification server on a
// session bus, run in-process on a thread of their own, with the queries a panel would make
// of a registered item (its properties, its icon, its menu, clicks). Link kx_sni_host.
//
// By default the host starts a private dbus-daemon and points DBUS_SESSION_BUS_ADDRESS of the
// test process at it (and restores the variable when it ends). That bus leaves nothing in the
// file system once it has ended, also when the test process ends without the host's destructor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/tray_icon/rgba_image.hpp"
#include "support/wait.hpp"

namespace kxtest {

struct SniHostOptions {
  bool private_bus = true;            // false: use the bus already named in the environment
  bool watcher = true;                // run the StatusNotifierWatcher
  bool notifications = true;          // run the notification server
  bool body_markup = false;           // the notification server reads bodies as markup
  bool notifications_silent = false;  // the notification server takes calls and never answers
  // How the watcher answers RegisterStatusNotifierItem: takes the item, refuses it with an
  // error, never answers, or takes it and answers only after `register_delay`.
  enum class Register { accept, refuse, ignore, delay } register_reply = Register::accept;
  std::chrono::milliseconds register_delay{0};
  // Count the method calls the bus itself receives (see bus_calls).
  bool monitor_bus = false;
  // Called (on the host's thread) with "registered NAME", "unregistered NAME" and
  // "notify\tTITLE\tTEXT" lines.
  std::function<void(const std::string&)> on_event;
};

struct SniNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string title;
  std::string text;
  std::int32_t timeout = 0;
  std::size_t actions = 0;
  std::size_t hints = 0;
};

struct SniItemProps {
  std::string id, category, title, status, tooltip_title, menu;
  bool item_is_menu = true;
  gui::RgbaImage icon;  // the first pixmap of IconPixmap, back in RGBA
};

struct SniMenuEntry {
  int id = 0;
  std::string label;  // as shown: mnemonic marks resolved
  bool enabled = true;
  bool separator = false;
  bool is_default = false;
};

class SniHost {
 public:
  explicit SniHost(SniHostOptions options = {});
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  const std::string& bus_address() const;

  // Registered items, by bus name. With no watcher of ours, asks the bus's watcher.
  std::vector<std::string> items() const;
  // RegisterStatusNotifierItem calls this host's watcher has answered with success.
  int registrations() const;
  // Calls to the notification server so far (answered or not), by method name.
  int notify_calls(const std::string& method) const;
  // The watcher ends (like a panel's process: its calls still waiting get the bus's "no
  // reply") and its items are forgotten; start_watcher brings a new one up, answering as
  // `reply` says (by default as before), also late on a host made without one.
  void stop_watcher();
  void start_watcher(std::optional<SniHostOptions::Register> reply = std::nullopt);
  // A new watcher takes the name over while the old one stays on the bus, its calls left
  // unanswered (a panel that hangs, replaced by a new one).
  void replace_watcher(SniHostOptions::Register reply);
  // Method calls to the bus itself (org.freedesktop.DBus) so far, by member name ("" for all),
  // from every client; needs `monitor_bus`.
  int bus_calls(const std::string& member) const;
  // The bus daemon ends, under everyone connected to it.
  void end_bus();
  // The notification server leaves the bus and comes back (as after a restart), reading
  // bodies as markup or not, answering or (`silent`) never.
  void replace_notification_server(bool body_markup, bool silent = false);

  // Reads over the bus; nothing when the item cannot be reached. `service` "" is the first
  // registered item.
  std::optional<SniItemProps> item(const std::string& service = "") const;
  // Waits up to `timeout` for the first registered item to say it is Active, as one whose icon
  // is up does; false when it did not.
  bool item_active_within(std::chrono::duration<double> timeout) const {
    return wait_until(
        [&] {
          auto p = item();
          return p && p->status == "Active";
        },
        timeout);
  }
  // AboutToShow (when asked) and then GetLayout of the whole menu.
  std::optional<std::vector<SniMenuEntry>> menu(const std::string& service = "", bool about_to_show = true) const;
  // Event "clicked" on a menu entry; true when the item answered without an error.
  bool click(int id, const std::string& service = "") const;
  bool click_label(const std::string& label, const std::string& service = "") const;
  // Activate on the item (a click on the icon).
  bool activate(const std::string& service = "") const;

  // Signals seen from items and menus by member name ("NewTitle", "LayoutUpdated", ...).
  int signal_count(const std::string& member) const;
  std::vector<SniNotification> notifications() const;

  struct State;

 private:
  std::shared_ptr<State> _s;
};

}  // namespace kxtest
