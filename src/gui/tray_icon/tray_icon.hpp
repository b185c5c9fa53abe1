#pragma once
// The notification-area icon: a StatusNotifierItem on the session bus with a dbusmenu menu,
// and balloons through the desktop's notification server.
//
// Threads: the thread that calls run() owns the icon's loop (a GMainLoop on a context of its
// own) and runs the menu actions. Every other member may be called from any thread, before,
// during or after run(); changes made while the loop runs are carried out on the loop.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "gui/missing_component.hpp"
#include "gui/tray_icon/rgba_image.hpp"

namespace gui::tray_icon {

class Icon;
struct MenuItem;

// A menu entry's text: fixed, or asked for again at every drawing of the menu.
using TextCallback = std::function<std::string(const MenuItem&)>;
using MenuText = std::variant<std::string, TextCallback>;
// Runs on the icon's own thread with the icon and the chosen entry.
using MenuAction = std::function<void(Icon&, const MenuItem&)>;

struct MenuItem {
  MenuText text;
  MenuAction action;  // none: choosing the entry does nothing
  bool enabled = true;
  bool is_default = false;  // run by a click on the icon
  bool separator = false;

  MenuItem(MenuText text, MenuAction action = {}, bool enabled = true, bool is_default = false)
      : text(std::move(text)), action(std::move(action)), enabled(enabled), is_default(is_default) {}
  static MenuItem make_separator() {
    MenuItem item{std::string()};
    item.separator = true;
    return item;
  }
  // The text as the menu shows it now (a callback is called).
  std::string current_text() const;
};

using Menu = std::vector<MenuItem>;

// The session bus cannot be reached (none named in the environment, or it refuses us): the
// icon facility cannot be used at all.
class MissingSessionBusError : public MissingComponentError {
 public:
  using MissingComponentError::MissingComponentError;
};

// run() could not bring the icon up (no host registered it).
class IconStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws MissingSessionBusError when the facility cannot be used in this session.
void check_available();

class Icon {
 public:
  Icon(std::string name, RgbaImage image, std::string title, Menu menu);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  // Runs the icon's loop on the calling thread until stop(). Once the item is registered
  // with the host, calls `setup` once, with the icon, on a thread of its own. Throws
  // IconStartError (or MissingSessionBusError) when the icon cannot be brought up; `setup` is
  // then never called. A stop() that came before run() makes run() return at once.
  void run(std::function<void(Icon&)> setup = {});
  // Ends the loop; from any thread, also from a menu action, any number of times.
  void stop();

  void set_visible(bool visible);
  bool visible() const;
  void set_image(RgbaImage image);
  void set_title(std::string title);
  std::string title() const;
  void set_menu(Menu menu);
  // Draws the menu again, calling text callbacks again.
  void update_menu();

  // Posts a balloon; answers whether the notification server took it.
  bool notify(const std::string& title, const std::string& text);

  // How long run() waits for a host to appear on the bus before it gives up.
  void set_host_wait(double seconds);

  const std::string& name() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace gui::tray_icon
