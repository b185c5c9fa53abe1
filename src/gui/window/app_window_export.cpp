// "Export zip": the debug archive (debug_archive.hpp) written on a worker, and its path or its
// failure shown in a box.

#include <exception>
#include <string>
#include <system_error>

#include "gui/window/app_window.hpp"
#include "gui/window/debug_archive.hpp"

namespace gui {

void ServerManagerWindow::_debug_pack() {
  try {
    _start_thread("mgr-export", [this] {
      try {
        const DebugArchive archive = write_debug_archive(cfg);
        if (archive.path) {
          const std::string path = archive.path->string();
          _ui([this, path] { dialogs.info("Export", "Created:\n" + path); });
        } else {
          _ui([this, text = archive.error] { dialogs.error("Export", text); });
        }
      } catch (const std::exception& e) {
        const std::string text = e.what();
        _ui([this, text] { dialogs.error("Export", text); });
      }
    });
  } catch (const std::system_error& e) {
    // The export failed before it began: the same box as any failed export.
    dialogs.error("Export", e.what());
  }
}

}  // namespace gui
