#pragma once
// The notification-area icon: a StatusNotifierItem on the session bus with a dbusmenu menu,
// and balloons through the desktop's notification server.
//
// Threads: the thread that calls run() owns the icon's loop (a GMainLoop on a context of its
// own) and runs the menu actions. Every other member may be called from any thread, before,
// during or after run(); changes made while the loop runs are carried out on the loop.

#include <chrono>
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
namespace detail {
struct Impl;
Impl& impl_of(Icon& icon);
}  // namespace detail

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

// run() could not bring the icon up: its objects could not be exported on the bus, its bus
// name could not be had (every number tried taken, or the request failed), or the host's
// watcher answered the registration with an error before ever registering it. No host on the
// bus yet is no failure, nor is a watcher that is slow to answer or leaves without answering
// (see run()).
class IconStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The session bus went away while run() was running it: the icon is gone from the desktop.
class SessionBusClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws MissingSessionBusError when the facility cannot be used in this session.
void check_available();

class Icon {
 public:
  Icon(std::string name, RgbaImage image, std::string title, Menu menu);
  // Stops the icon; waits for a callback that still has the icon in hand on another thread
  // (`setup`, `no_host_yet`, a menu action) to return.
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  // Runs the icon's loop on the calling thread until stop(). Once the item is registered
  // with the host, calls `setup` once, with the icon, on a thread of its own. No host on the
  // bus is no failure: the item waits on the bus and registers as soon as one appears; a
  // host that is there but slow is waited for as long as it takes to answer. When none has
  // registered it within the host wait, and no registration is waiting for its answer then
  // (or later, once none is, or once the present watcher has not answered within the answer
  // wait), `no_host_yet` is called once, the same way.
  // Throws IconStartError (or MissingSessionBusError) when the icon cannot be brought up (its
  // bus name or objects cannot be had, the host refuses it); `setup` is then never called.
  // Throws SessionBusClosedError when the bus goes away under the running loop. A stop()
  // that came before run() makes run() return at once. Throws std::logic_error when another
  // run() of this icon is under way.
  void run(std::function<void(Icon&)> setup = {}, std::function<void(Icon&)> no_host_yet = {});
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

  // Posts a balloon and waits for the notification server, as long as one call to it may take
  // (3 s) and no longer; answers whether it took it in that time. A balloon that waited in the
  // queue all that time is taken out and never shown. The icon's own thread never waits, so
  // there it throws std::logic_error and posts nothing: use notify_later.
  bool notify(const std::string& title, const std::string& text);
  // Queues a balloon and returns at once; `done` is called with whether the server took it,
  // on the balloons' own thread. Balloons are posted in the order they were queued. While the
  // server does not keep up, the queue keeps the newest balloons: a balloon pushed out is
  // reported not posted at once, on the thread whose balloon pushed it out.
  void notify_later(const std::string& title, const std::string& text, std::function<void(bool posted)> done = {});
  // Whether the caller is the thread running the icon's loop now.
  bool on_loop_thread() const;

  // How long run() waits for a host to appear on the bus before it calls `no_host_yet`.
  void set_host_wait(std::chrono::duration<double> wait);
  // How long a watcher that is there may leave the registration unanswered before run()
  // calls `no_host_yet` all the same (the answer is still waited for); by default 25 s, the
  // time a D-Bus call waits for its answer by default.
  void set_answer_wait(std::chrono::duration<double> wait);

  const std::string& name() const;

 private:
  friend detail::Impl& detail::impl_of(Icon& icon);
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace gui::tray_icon
