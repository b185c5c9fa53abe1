#pragma once
// Closing the manager window from outside, as a window manager's close button does. Kept apart
// from the tests: the X headers' macros clash with the test framework's names.

namespace kxtest {

// Sends WM_DELETE_WINDOW to the top-level window titled "Kestrix Server Manager" on DISPLAY;
// false when there is no such window.
bool close_manager_window();

}  // namespace kxtest
