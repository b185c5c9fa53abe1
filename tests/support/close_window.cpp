/*
 * Finds the manager window by searching the X window tree depth-first from the root, then asks it
 * to close with a WM_DELETE_WINDOW client message, as a window manager's close button does.
 */
#include "support/close_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <string>

namespace kxtest {

bool close_manager_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // A window whose title matches is returned before its children are searched; otherwise its
  // children are tried in order until one matches, and 0 means none was found.
  std::function<Window(Window)> find = [&](Window w) -> Window {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      const bool match = std::string(name) == "Kestrix Server Manager";
      XFree(name);
      if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) found = find(children[i]);
      if (children) XFree(children);
    }
    return found;
  };
  const Window w = find(DefaultRootWindow(d));
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace kxtest
