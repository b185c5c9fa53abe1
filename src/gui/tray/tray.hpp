#pragma once
// Tray mode: the manager window and the notification-area icon side by side in one process.

namespace gui::tray {

// Runs tray mode on the calling (main) thread until "Quit Manager"; hidden when either flag is
// set. Throws MissingComponentError when the icon or image facility (or Tk) cannot be loaded,
// before any thread of tray mode has started.
void run_tray(bool start_minimized = false, bool tray_only = false);

// Waits for the icon thread that run_tray left running after its clean-up wait ran out; the
// process must not end before it has. Returns at once when there is none.
void wait_for_icon_thread();

}  // namespace gui::tray
