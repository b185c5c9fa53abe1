// The session bus: reaching it and the availability check; the facility's log record.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/named_thread.hpp"
#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {
namespace detail {
namespace {

struct Connecting {
  GDBusConnection* conn = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void connected_cb(GObject*, GAsyncResult* res, gpointer data) {
  auto* st = static_cast<Connecting*>(data);
  st->conn = g_dbus_connection_new_for_address_finish(res, &st->error);
  st->done = true;
}

gboolean timed_out_cb(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The context a connection was made on: closing queues the connection's "closed" signal
// there, holding the connection, which holds the context, so that context must be run once
// more after the close or both stay behind (with the context's descriptor), once per balloon.
const char* const MADE_ON = "kx-made-on-context";

}  // namespace

const logging::Logger& log() {
  static const logging::Logger* l = new logging::Logger(logging::get_logger("gui.tray_icon"));
  return *l;
}

void report_callback_failure(const char* where) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log().error(std::string("unexpected failure in ") + where + ": " + what);
  } catch (...) {
    // Not even the record could be written; the loop goes on all the same.
  }
}

void report_thread_end(const std::string& thread_name, const std::exception* e) {
  threading::report_uncaught(log(), thread_name, e);
}

std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

GDBusConnection* open_session_bus(std::chrono::duration<double> timeout, GMainContext* on) {
  // Read the variable ourselves: left to GLib, a missing one may autolaunch a bus.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = env ? env : "";
  if (address.find_first_not_of(" \t\r\n") == std::string::npos)
    throw MissingSessionBusError("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");

  // The asynchronous open, run here on its context, gives the open a time-out: a bus that
  // accepts but never answers must not hang the caller. The state is shared with the open's
  // callback, which may come after we gave up, so it is left behind then (a few bytes).
  Context ctx(on ? g_main_context_ref(on) : g_main_context_new());
  auto st = std::make_unique<Connecting>();
  {
    ThreadDefaultContext as_default(ctx.get());
    Object<GCancellable> cancel(g_cancellable_new());
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancel.get(), connected_cb, st.get());
    bool timed_out = false;
    {
      Source timer(g_timeout_source_new(static_cast<guint>(timeout.count() * 1000)));
      g_source_set_callback(timer.get(), timed_out_cb, &timed_out, nullptr);
      g_source_attach(timer.get(), ctx.get());
      while (!st->done && !timed_out) g_main_context_iteration(ctx.get(), TRUE);
    }
    if (!st->done) {
      g_cancellable_cancel(cancel.get());
      // Give the cancelled open a moment to finish; otherwise leave its small state behind.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!st->done && std::chrono::steady_clock::now() < until) {
        if (!g_main_context_iteration(ctx.get(), FALSE)) g_usleep(10000);
      }
    }
  }
  if (!st->done) {
    st.release();  // the open's callback may still write to it
    throw MissingSessionBusError("cannot reach the session bus at " + address + ": no answer");
  }
  Error error;
  *error.out() = st->error;
  if (!st->conn) throw MissingSessionBusError("cannot reach the session bus at " + address + ": " + error.message());
  GDBusConnection* conn = st->conn;
  g_object_set_data(G_OBJECT(conn), MADE_ON, ctx.release());  // our reference, taken back by close_bus
  return conn;
}

void close_bus(GDBusConnection* conn) {
  if (!conn) return;
  auto* ctx = static_cast<GMainContext*>(g_object_steal_data(G_OBJECT(conn), MADE_ON));
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  gpointer alive = conn;
  g_object_add_weak_pointer(G_OBJECT(conn), &alive);
  g_object_unref(conn);
  if (ctx) {
    // The pending "closed" emission drops the last reference; it is bounded so that a
    // context some other thread happens to run cannot hold the caller.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (alive && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(ctx, FALSE)) g_usleep(1000);
    }
    g_main_context_unref(ctx);
  }
  if (alive) g_object_remove_weak_pointer(G_OBJECT(conn), &alive);
}

}  // namespace detail

void check_available() { detail::close_bus(detail::open_session_bus(detail::BUS_CONNECT_TIMEOUT_S)); }

}  // namespace gui::tray_icon
