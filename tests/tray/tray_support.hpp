#pragma once
// Shared by the tray's tests: the stand-in message boxes' records and holds, and tray mode run
// with its icon on a thread of its own.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/tray/tray_mode.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "support/x_display.hpp"

namespace kxtest {

// The stand-in "wish" of tests/fixtures/bin records the arguments of its last run in a file.
class WishRecorder {
 public:
  explicit WishRecorder(const std::filesystem::path& dir) : _log(dir / "wish.log") {
    _env.set("KX_WISH_LOG", _log.c_str());
  }
  // The last box's (text, caption, type), or nothing when no box was shown.
  std::optional<std::vector<std::string>> last_box() const {
    std::ifstream in(_log, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    // wish <script> -- <tag> <caption> <text> <type>
    if (args.size() != 6) return args;
    return std::vector<std::string>{args[4], args[3], args[5]};
  }
  void clear() const { std::filesystem::remove(_log); }

  // The PIDs of every box shown so far, in order.
  std::vector<int> runs() const {
    std::ifstream in(_log.string() + ".runs");
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // How many of them are still up.
  int boxes_up() const {
    int n = 0;
    for (const int pid : runs()) {
      if (::kill(pid, 0) != 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t paren = line.rfind(')');
      if (paren != std::string::npos && line.compare(paren, 3, ") Z") != 0) ++n;
    }
    return n;
  }
  // What the boxes were told while they were up: captions and texts, in order.
  std::vector<std::string> updates() const {
    std::ifstream in(_log.string() + ".updates", std::ios::binary);
    std::vector<std::string> fields;
    for (std::string f; std::getline(in, f, '\0');) fields.push_back(f);
    return fields;
  }
  // The (text, caption) the last box shows now: the last it was told, else the one it came up with.
  std::optional<std::pair<std::string, std::string>> shown() const {
    const auto told = updates();
    if (told.size() >= 2) return std::pair{told[told.size() - 1], told[told.size() - 2]};
    const auto box = last_box();
    if (!box || box->size() != 3) return std::nullopt;
    return std::pair{box->at(0), box->at(1)};
  }

 private:
  std::filesystem::path _log;
  ScopedEnv _env;
};

// Threads of this process now.
inline int thread_count() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Keeps the stand-in's boxes up until they are dismissed (or the boxes' owner ends).
class HeldBoxes {
 public:
  explicit HeldBoxes(const std::filesystem::path& dir) : _dismissed(dir / "dismissed") {
    _env.set("KX_WISH_HOLD", _dismissed.c_str());
  }
  ~HeldBoxes() { dismiss(); }
  HeldBoxes(const HeldBoxes&) = delete;
  HeldBoxes& operator=(const HeldBoxes&) = delete;

  // Every box up now goes, and every later one goes at once.
  void dismiss() const { std::ofstream(_dismissed) << "x"; }

 private:
  std::filesystem::path _dismissed;
  ScopedEnv _env;
};

// The tray mode with its icon and menu, the icon running on a thread of its own until the holder
// goes. What ends the icon with a failure goes to `on_failure` when one is given.
struct RunningTrayMode {
  std::shared_ptr<gui::tray::TrayMode> mode;
  std::shared_ptr<gui::tray_icon::Icon> icon;
  std::thread loop;

  explicit RunningTrayMode(const std::string& id, const std::string& title = "Test",
                           std::function<void(const std::exception&)> on_failure = {})
      : mode(std::make_shared<gui::tray::TrayMode>(monitor_config::load_monitor_config(), true)),
        icon(std::make_shared<gui::tray_icon::Icon>(id, gui::RgbaImage(32, 32), title, mode->_build_menu())) {
    mode->icon_holder.store(icon);
    loop = std::thread([icon = icon, on_failure = std::move(on_failure)] {
      try {
        icon->run();
      } catch (const std::exception& e) {
        if (on_failure) on_failure(e);
      } catch (...) {
      }
    });
  }
  ~RunningTrayMode() {
    icon->stop();
    loop.join();
  }
  RunningTrayMode(const RunningTrayMode&) = delete;
  RunningTrayMode& operator=(const RunningTrayMode&) = delete;
};

}  // namespace kxtest
