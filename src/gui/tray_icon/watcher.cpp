// The host side: registering with the StatusNotifierWatcher, again whenever it comes back,
// and the wait for a first registration.

#include <string>

#include "common/named_thread.hpp"
#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon::detail {
namespace {

constexpr int REGISTER_TIMEOUT_MS = 5000;

void send_registration(Impl& impl);

void registered_cb(GObject* source, GAsyncResult* res, gpointer data) {
  guarded("the host's answer to the registration", [&] {
    Error error;
    Variant reply = Variant::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
    // Cancelled: run() is ending, and the Impl may no longer be in it.
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto& impl = *static_cast<Impl*>(data);
    // An answer that came in just as run() was ending: nothing is started or failed any more.
    if (!impl.conn) return;
    impl.check_loop_thread();
    impl.registering = false;
    if (impl.register_again) {
      // The watcher was replaced while we waited; this answer is from the old one.
      impl.register_again = false;
      send_registration(impl);
      return;
    }
    if (reply) {
      // Whatever the watcher answered besides an error counts: the protocol's reply is empty.
      impl.registered = true;
      if (!impl.registered_once) {
        impl.registered_once = true;
        impl.deadline.reset();
        if (impl.setup) call_on_own_thread(impl, "tray-icon-setup", std::move(impl.setup));
        impl.setup = nullptr;
        impl.no_host_yet = nullptr;
      }
      return;
    }
    if (!impl.registered_once) {
      impl.fail_start("the notification-area host refused the icon: " + error.message());
    } else {
      log().warning("the notification-area host refused the icon again: " + error.message());
    }
  });
}

void send_registration(Impl& impl) {
  impl.check_loop_thread();
  impl.registering = true;
  g_dbus_connection_call(impl.conn, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", impl.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, REGISTER_TIMEOUT_MS, impl.cancel.get(),
                         registered_cb, &impl);
}

void appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  guarded("a notification-area host appearing", [&] {
    auto& impl = *static_cast<Impl*>(data);
    if (impl.registering) impl.register_again = true;
    else send_registration(impl);
  });
}

void vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  guarded("the notification-area host leaving", [&] {
    // The panel went away (or is not there yet); it registers us again when it comes back.
    static_cast<Impl*>(data)->registered = false;
  });
}

gboolean deadline_cb(gpointer data) {
  guarded("the wait for a notification-area host", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // Removed after this returns: dropping our hold here would destroy it in its own dispatch.
    GSource* self = impl.deadline.release();
    g_source_unref(self);
    // A desktop that is still starting brings its panel later: the item stays on the bus and
    // registers as soon as a watcher appears; the caller only learns that it waits.
    if (!impl.registered_once && impl.no_host_yet)
      call_on_own_thread(impl, "tray-icon-wait", std::move(impl.no_host_yet));
    impl.no_host_yet = nullptr;
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void call_on_own_thread(Impl& impl, const char* thread_name, std::function<void(Icon&)> fn) {
  threading::start_background_thread(
      thread_name,
      [self = impl.shared_from_this(), fn = std::move(fn)] {
        if (Icon* icon = self->owner_now()) fn(*icon);
      },
      [](const std::string& name, const std::exception* e) {
        log().error(name + " failed" + (e ? std::string(": ") + e->what() : std::string()));
      });
}

void watch_host(Impl& impl) {
  impl.check_loop_thread();
  impl.cancel.reset(g_cancellable_new());
  const double wait = impl.host_wait_now.count() > 0 ? impl.host_wait_now.count() : 0;
  impl.deadline.reset(g_timeout_source_new(static_cast<guint>(wait * 1000)));
  g_source_set_callback(impl.deadline.get(), deadline_cb, &impl, nullptr);
  g_source_attach(impl.deadline.get(), impl.ctx);
  impl.watch_id = g_bus_watch_name_on_connection(impl.conn, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 appeared_cb, vanished_cb, &impl, nullptr);
}

void unwatch_host(Impl& impl) {
  impl.check_loop_thread();
  if (impl.watch_id) g_bus_unwatch_name(impl.watch_id);
  impl.watch_id = 0;
  impl.deadline.reset();
  if (impl.cancel) g_cancellable_cancel(impl.cancel.get());
  impl.cancel.reset();
}

}  // namespace gui::tray_icon::detail
