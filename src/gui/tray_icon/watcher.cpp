// The host side: registering with the StatusNotifierWatcher, again whenever it comes back,
// and the wait for a first registration.

#include <pthread.h>

#include <thread>

#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon::detail {
namespace {

constexpr int REGISTER_TIMEOUT_MS = 5000;

void start_setup(Impl& impl) {
  if (!impl.setup) return;
  std::thread([self = impl.shared_from_this(), setup = std::move(impl.setup)] {
    pthread_setname_np(pthread_self(), "tray-icon-setup");
    Icon* icon = self->owner_now();
    if (!icon) return;
    try {
      setup(*icon);
    } catch (const std::exception& e) {
      log().error(std::string("icon set-up failed: ") + e.what());
    } catch (...) {
      log().error("icon set-up failed");
    }
  }).detach();
  impl.setup = nullptr;
}

void send_registration(Impl& impl);

void registered_cb(GObject* source, GAsyncResult* res, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // run() is ending; the Impl may no longer be in it.
    g_error_free(error);
    return;
  }
  auto& impl = *static_cast<Impl*>(data);
  if (!impl.conn) {
    // An answer that came in just as run() was ending: nothing is started or failed any more.
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    return;
  }
  impl.registering = false;
  if (impl.register_again) {
    // The watcher was replaced while we waited; this answer is from the old one.
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    impl.register_again = false;
    send_registration(impl);
    return;
  }
  if (reply) {
    // Whatever the watcher answered besides an error counts: the protocol's reply is empty.
    g_variant_unref(reply);
    impl.registered = true;
    if (!impl.registered_once) {
      impl.registered_once = true;
      if (impl.deadline) {
        g_source_destroy(impl.deadline);
        g_source_unref(impl.deadline);
        impl.deadline = nullptr;
      }
      start_setup(impl);
    }
    return;
  }
  std::string msg = error ? error->message : "no answer";
  if (error) g_error_free(error);
  if (!impl.registered_once) {
    impl.fail_start("the notification-area host refused the icon: " + msg);
  } else {
    log().warning("the notification-area host refused the icon again: " + msg);
  }
}

void send_registration(Impl& impl) {
  impl.registering = true;
  g_dbus_connection_call(impl.conn, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", impl.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, REGISTER_TIMEOUT_MS, impl.cancel,
                         registered_cb, &impl);
}

void appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (impl.registering) impl.register_again = true;
  else send_registration(impl);
}

void vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  // The panel went away (or is not there yet); it registers us again when it comes back.
  static_cast<Impl*>(data)->registered = false;
}

gboolean deadline_cb(gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  g_source_unref(impl.deadline);
  impl.deadline = nullptr;
  if (!impl.registered_once) {
    char secs[32];
    g_snprintf(secs, sizeof secs, "%g", impl.host_wait_now);
    impl.fail_start(std::string("no notification-area host registered the icon within ") + secs +
                    " seconds");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void watch_host(Impl& impl) {
  impl.cancel = g_cancellable_new();
  double wait = impl.host_wait_now > 0 ? impl.host_wait_now : 0;
  impl.deadline = g_timeout_source_new(static_cast<guint>(wait * 1000));
  g_source_set_callback(impl.deadline, deadline_cb, &impl, nullptr);
  g_source_attach(impl.deadline, impl.ctx);
  impl.watch_id = g_bus_watch_name_on_connection(impl.conn, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 appeared_cb, vanished_cb, &impl, nullptr);
}

void unwatch_host(Impl& impl) {
  if (impl.watch_id) g_bus_unwatch_name(impl.watch_id);
  impl.watch_id = 0;
  if (impl.deadline) {
    g_source_destroy(impl.deadline);
    g_source_unref(impl.deadline);
    impl.deadline = nullptr;
  }
  if (impl.cancel) {
    g_cancellable_cancel(impl.cancel);
    g_object_unref(impl.cancel);
    impl.cancel = nullptr;
  }
}

}  // namespace gui::tray_icon::detail
