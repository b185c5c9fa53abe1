// The host side: registering with the StatusNotifierWatcher, again whenever another one comes,
// and the wait for a first registration.
//
// A registration waits for the watcher's answer for as long as it takes: a watcher that owns
// its name but is slow to answer (a panel still starting, a loaded login) is no refusal. Only
// an error reply of the watcher's own refuses the icon. A registration that ends without an
// answer (the watcher left, or the bus stopped waiting for it) is sent again once a watcher is
// there to answer it. A watcher that has not answered within the answer wait may be hung for
// good, so the caller is then told there is no host yet, while the answer is still awaited.

#include <memory>
#include <string>

#include "common/named_thread.hpp"
#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon::detail {
namespace {

// No time-out of our own: the answer is waited for however late it comes.
constexpr int REGISTER_TIMEOUT_MS = G_MAXINT;
// A registration the bus gave up on is sent again after this pause, never in a tight loop.
constexpr guint REGISTER_AGAIN_MS = 1000;

void send_registration(Impl& impl);

// One registration's call, told apart from the ones it replaced.
struct Sent {
  Impl* impl;
  guint64 id;
};

// Errors the bus gives in the watcher's place: it has left (or never was there), or the bus's
// own wait for its answer ran out. Everything else is the watcher's answer.
bool unanswered(const Error& e) {
  static constexpr GDBusError BUS_ANSWERS[] = {G_DBUS_ERROR_NO_REPLY,          G_DBUS_ERROR_SERVICE_UNKNOWN,
                                               G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_TIMEOUT,
                                               G_DBUS_ERROR_TIMED_OUT,         G_DBUS_ERROR_DISCONNECTED};
  for (GDBusError code : BUS_ANSWERS)
    if (e.matches(G_DBUS_ERROR, code)) return true;
  return e.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || e.matches(G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// Once the host wait is over, says (once) that there is no host, unless a registration is on
// its way: a watcher that is there but slow gets the time it needs, up to the answer wait.
void tell_if_no_host(Impl& impl) {
  impl.check_loop_thread();
  const bool awaiting_answer = impl.registering && !impl.answer_overdue;
  if (!impl.host_wait_over || impl.registered_once || awaiting_answer || !impl.no_host_yet) return;
  call_on_own_thread(impl, "tray-icon-wait", std::move(impl.no_host_yet));
  impl.no_host_yet = nullptr;
}

void registered(Impl& impl) {
  impl.registered = true;
  impl.answer_deadline.reset();
  if (impl.registered_once) return;
  impl.registered_once = true;
  impl.deadline.reset();
  if (impl.setup) call_on_own_thread(impl, "tray-icon-setup", std::move(impl.setup));
  impl.setup = nullptr;
  impl.no_host_yet = nullptr;
}

gboolean register_again_cb(gpointer data) {
  guarded("registering with the notification-area host again", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // Removed after this returns: dropping our hold here would destroy it in its own dispatch.
    g_source_unref(impl.retry.release());
    if (impl.watcher_there) send_registration(impl);
  });
  return G_SOURCE_REMOVE;
}

void registered_cb(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
  guarded("the host's answer to the registration", [&] {
    Error error;
    Variant reply = Variant::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
    // Cancelled: replaced by a newer registration, or run() is ending and the Impl may no
    // longer be in it.
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    Impl& impl = *sent->impl;
    // An answer that came in just as run() was ending: nothing is started or failed any more.
    if (!impl.conn || sent->id != impl.registration) return;
    impl.check_loop_thread();
    impl.registering = false;
    impl.cancel.reset();
    // Whatever the watcher answered besides an error counts: the protocol's reply is empty.
    if (reply) {
      registered(impl);
      return;
    }
    if (unanswered(error)) {
      // Not the watcher's answer: its answer wait goes on (a watcher that left ends it).
      log().debug("the notification-area host did not answer the registration: " + error.message());
      if (impl.watcher_there) {
        impl.registering = true;
        impl.retry.reset(g_timeout_source_new(REGISTER_AGAIN_MS));
        g_source_set_callback(impl.retry.get(), register_again_cb, &impl, nullptr);
        g_source_attach(impl.retry.get(), impl.ctx);
      }
      tell_if_no_host(impl);
      return;
    }
    impl.answer_deadline.reset();
    if (!impl.registered_once) {
      impl.fail_start("the notification-area host refused the icon: " + error.message());
    } else {
      log().warning("the notification-area host refused the icon again: " + error.message());
    }
  });
}

// Drops the registration on its way, if any.
void forget_registration(Impl& impl) {
  ++impl.registration;
  if (impl.cancel) g_cancellable_cancel(impl.cancel.get());
  impl.cancel.reset();
  impl.retry.reset();
  impl.registering = false;
}

void send_registration(Impl& impl) {
  impl.check_loop_thread();
  forget_registration(impl);
  impl.registering = true;
  impl.cancel.reset(g_cancellable_new());
  g_dbus_connection_call(impl.conn, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", impl.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         REGISTER_TIMEOUT_MS, impl.cancel.get(), registered_cb, new Sent{&impl, impl.registration});
}

gboolean answer_deadline_cb(gpointer data) {
  guarded("the wait for the notification-area host's answer", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // Removed after this returns: dropping our hold here would destroy it in its own dispatch.
    g_source_unref(impl.answer_deadline.release());
    log().debug("the notification-area host has not answered the registration yet");
    impl.answer_overdue = true;
    tell_if_no_host(impl);
  });
  return G_SOURCE_REMOVE;
}

// A watcher that came is given the answer wait to take the item; it counts from the first
// registration sent to it, not from the ones sent again after the bus gave up waiting.
void start_answer_wait(Impl& impl) {
  impl.answer_overdue = false;
  const double wait = impl.answer_wait_now.count() > 0 ? impl.answer_wait_now.count() : 0;
  impl.answer_deadline.reset(g_timeout_source_new(static_cast<guint>(wait * 1000)));
  g_source_set_callback(impl.answer_deadline.get(), answer_deadline_cb, &impl, nullptr);
  g_source_attach(impl.answer_deadline.get(), impl.ctx);
}

void appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  guarded("a notification-area host appearing", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // A new watcher: whatever the one before still owes us is of no use any more.
    impl.watcher_there = true;
    send_registration(impl);
    if (!impl.registered_once) start_answer_wait(impl);
  });
}

gboolean tell_if_no_host_cb(gpointer data) {
  guarded("the wait for a notification-area host", [&] { tell_if_no_host(*static_cast<Impl*>(data)); });
  return G_SOURCE_REMOVE;
}

void vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  guarded("the notification-area host leaving", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // The panel went away (or is not there yet); it registers us again when it comes back.
    impl.watcher_there = false;
    impl.registered = false;
    forget_registration(impl);
    impl.answer_deadline.reset();
    impl.answer_overdue = false;
    // Told a moment later: a watcher that hands its name to another vanishes just before the
    // new one appears, and that one is registered with at once.
    GSource* later = g_idle_source_new();
    g_source_set_priority(later, G_PRIORITY_LOW);
    g_source_set_callback(later, tell_if_no_host_cb, &impl, nullptr);
    g_source_attach(later, impl.ctx);
    g_source_unref(later);
  });
}

gboolean deadline_cb(gpointer data) {
  guarded("the wait for a notification-area host", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // Removed after this returns: dropping our hold here would destroy it in its own dispatch.
    g_source_unref(impl.deadline.release());
    // A desktop that is still starting brings its panel later: the item stays on the bus and
    // registers as soon as a watcher appears; the caller only learns that it waits.
    impl.host_wait_over = true;
    tell_if_no_host(impl);
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void call_on_own_thread(Impl& impl, const char* thread_name, std::function<void(Icon&)> fn) {
  threading::start_background_thread(
      thread_name, [self = impl.shared_from_this(), fn = std::move(fn)] { self->with_icon(fn); },
      [](const std::string& name, const std::exception* e) {
        log().error(name + " failed" + (e ? std::string(": ") + e->what() : std::string()));
      });
}

void watch_host(Impl& impl) {
  impl.check_loop_thread();
  impl.host_wait_over = false;
  impl.answer_overdue = false;
  impl.watcher_there = false;
  const double wait = impl.host_wait_now.count() > 0 ? impl.host_wait_now.count() : 0;
  impl.deadline.reset(g_timeout_source_new(static_cast<guint>(wait * 1000)));
  g_source_set_callback(impl.deadline.get(), deadline_cb, &impl, nullptr);
  g_source_attach(impl.deadline.get(), impl.ctx);
  impl.watch_id = g_bus_watch_name_on_connection(impl.conn, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared_cb,
                                                 vanished_cb, &impl, nullptr);
}

void unwatch_host(Impl& impl) {
  impl.check_loop_thread();
  if (impl.watch_id) g_bus_unwatch_name(impl.watch_id);
  impl.watch_id = 0;
  impl.deadline.reset();
  impl.answer_deadline.reset();
  forget_registration(impl);
}

}  // namespace gui::tray_icon::detail
