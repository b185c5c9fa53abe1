// The session bus: reaching it, the availability check, and balloons.

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {
namespace detail {
namespace {

constexpr int NOTIFY_TIMEOUT_MS = 3000;
constexpr double NOTIFY_CONNECT_TIMEOUT_S = 3.0;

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

std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

GDBusConnection* open_session_bus(double timeout_s) {
  // Read the variable ourselves: left to GLib, a missing one may autolaunch a bus.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = env ? env : "";
  if (address.find_first_not_of(" \t\r\n") == std::string::npos)
    throw MissingSessionBusError("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");

  // The asynchronous open on a context of our own gives the open a time-out: a bus that
  // accepts but never answers must not hang the caller.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto* st = new Connecting();
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, connected_cb, st);
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_s * 1000));
  g_source_set_callback(timer, timed_out_cb, &timed_out, nullptr);
  g_source_attach(timer, ctx);
  while (!st->done && !timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (!st->done) {
    g_cancellable_cancel(cancel);
    // Give the cancelled open a moment to finish; otherwise leave its small state behind.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!st->done && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(ctx, FALSE)) g_usleep(10000);
    }
  }
  g_main_context_pop_thread_default(ctx);
  g_object_unref(cancel);
  if (!st->done) {
    g_main_context_unref(ctx);
    throw MissingSessionBusError("cannot reach the session bus at " + address + ": no answer");
  }
  GDBusConnection* conn = st->conn;
  if (!conn) {
    g_main_context_unref(ctx);
    std::string msg = st->error ? st->error->message : "unknown failure";
    if (st->error) g_error_free(st->error);
    delete st;
    throw MissingSessionBusError("cannot reach the session bus at " + address + ": " + msg);
  }
  delete st;
  g_object_set_data(G_OBJECT(conn), MADE_ON, ctx);  // our reference, taken back by close_bus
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

namespace {

bool server_reads_body_markup(GDBusConnection* conn) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, detail::NOTIFY_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  bool markup = false;
  GVariantIter* caps = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(reply, "(as)", &caps);
  while (g_variant_iter_next(caps, "&s", &cap))
    if (std::strcmp(cap, "body-markup") == 0) markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

void check_available() { detail::close_bus(detail::open_session_bus(detail::BUS_CONNECT_TIMEOUT_S)); }

bool Icon::notify(const std::string& title, const std::string& text) {
  GDBusConnection* conn = nullptr;
  try {
    conn = detail::open_session_bus(detail::NOTIFY_CONNECT_TIMEOUT_S);
  } catch (const std::exception& e) {
    detail::log().debug(std::string("balloon not posted: ") + e.what());
    return false;
  }
  std::string t = detail::valid_utf8(title);
  std::string b = detail::valid_utf8(text);
  // A server that reads the body as markup would drop or mangle the "<" and "&" of paths,
  // process names and error texts, so such a body is sent escaped.
  if (server_reads_body_markup(conn)) {
    gchar* escaped = g_markup_escape_text(b.c_str(), -1);
    b = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", detail::APP_NAME, 0u, "", t.c_str(), b.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, detail::NOTIFY_TIMEOUT_MS, nullptr, &error);
  bool posted = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) {
    detail::log().debug(std::string("balloon not posted: ") + error->message);
    g_error_free(error);
  }
  detail::close_bus(conn);
  return posted;
}

}  // namespace gui::tray_icon
