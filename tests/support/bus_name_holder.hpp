#pragma once
// Another client of the session bus holding well-known names, as a manager in another PID
// namespace that has our PID does with the icon's names. The names go when it does.

#include <gio/gio.h>

#include <chrono>
#include <string>

#include "gui/tray_icon/detail.hpp"

namespace kxtest {

class BusNameHolder {
 public:
  BusNameHolder() : _conn(gui::tray_icon::detail::open_session_bus(std::chrono::seconds(5))) {}
  ~BusNameHolder() { gui::tray_icon::detail::close_bus(_conn); }
  BusNameHolder(const BusNameHolder&) = delete;
  BusNameHolder& operator=(const BusNameHolder&) = delete;

  // True when this client now owns `name`.
  bool take(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        _conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), gui::tray_icon::detail::NAME_FLAG_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == gui::tray_icon::detail::NAME_REPLY_PRIMARY_OWNER;
  }

 private:
  GDBusConnection* _conn;
};

}  // namespace kxtest
