// Balloons: the queue, its thread, and the calls to org.freedesktop.Notifications.

#include <cstring>
#include <optional>

#include "common/named_thread.hpp"
#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {
namespace detail {
namespace {

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";
constexpr int NOTIFY_TIMEOUT_MS = 3000;
constexpr std::chrono::duration<double> NOTIFY_CONNECT_TIMEOUT_S{3.0};

// The balloon thread's connection and what it knows of the server behind it.
struct Channel {
  GDBusConnection* conn = nullptr;
  std::string owner;           // the unique name that answered for the server last
  std::optional<bool> markup;  // that server reads bodies as markup; unknown until asked

  void close() {
    if (conn) close_bus(conn);
    conn = nullptr;
    owner.clear();
    markup.reset();
  }
};

bool open(Channel& ch) {
  if (ch.conn && g_dbus_connection_is_closed(ch.conn)) ch.close();
  if (ch.conn) return true;
  try {
    ch.conn = open_session_bus(NOTIFY_CONNECT_TIMEOUT_S);
  } catch (const std::exception& e) {
    log().debug(std::string("balloon not posted: ") + e.what());
    return false;
  }
  return true;
}

// The server's current owner on the bus, "" when none runs (it may still be started on demand).
std::string current_owner(Channel& ch) {
  Variant reply = Variant::adopt(g_dbus_connection_call_sync(
      ch.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", NOTIFY_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr,
      nullptr));
  const gchar* owner = "";
  if (reply) g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// Whether the server can be asked at all; learns, once per server, whether it reads bodies as
// markup.
bool learn_capabilities(Channel& ch) {
  std::string owner = current_owner(ch);
  if (owner != ch.owner || owner.empty()) ch.markup.reset();
  ch.owner = owner;
  if (ch.markup) return true;
  Error error;
  Variant reply = Variant::adopt(g_dbus_connection_call_sync(
      ch.conn, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, error.out()));
  if (!reply) {
    // No server, or one that does not answer: a Notify would fare no better.
    if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) || error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      log().debug("balloon not posted: " + error.message());
      return false;
    }
    ch.markup = false;  // a server without the call takes plain text
    return true;
  }
  bool markup = false;
  GVariantIter* caps = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(reply.get(), "(as)", &caps);
  while (g_variant_iter_next(caps, "&s", &cap))
    if (std::strcmp(cap, "body-markup") == 0) markup = true;
  g_variant_iter_free(caps);
  ch.markup = markup;
  return true;
}

bool deliver(Channel& ch, const std::string& title, const std::string& text) {
  if (!open(ch) || !learn_capabilities(ch)) return false;
  std::string t = valid_utf8(title);
  std::string b = valid_utf8(text);
  // A server that reads the body as markup would drop or mangle the "<" and "&" of paths,
  // process names and error texts, so such a body is sent escaped.
  if (*ch.markup) {
    gchar* escaped = g_markup_escape_text(b.c_str(), -1);
    b = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  Error error;
  Variant reply = Variant::adopt(g_dbus_connection_call_sync(
      ch.conn, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify",
      g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", t.c_str(), b.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, error.out()));
  if (!reply) log().debug("balloon not posted: " + error.message());
  return static_cast<bool>(reply);
}

}  // namespace

void Balloons::post(std::string title, std::string text, Done done) {
  std::lock_guard<std::mutex> lock(_m);
  if (!_running) {
    // Every step of the loop catches its own failures.
    threading::start_background_thread("tray-balloons", [self = shared_from_this()] { self->thread_main(); }, {});
    _running = true;
  }
  _queue.push_back(Job{std::move(title), std::move(text), std::move(done)});
  _cv.notify_one();
}

void Balloons::stop() {
  std::lock_guard<std::mutex> lock(_m);
  _stopping = true;
  _cv.notify_one();
}

void Balloons::thread_main() {
  Channel ch;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(_m);
      _cv.wait(lock, [&] { return !_queue.empty() || _stopping; });
      if (_queue.empty()) {
        _running = false;
        break;
      }
      job = std::move(_queue.front());
      _queue.pop_front();
    }
    bool posted = false;
    guarded("posting a balloon", [&] { posted = deliver(ch, job.title, job.text); });
    if (job.done) guarded("a balloon's report", [&] { job.done(posted); });
  }
  guarded("closing the balloons' connection", [&] { ch.close(); });
}

}  // namespace detail

}  // namespace gui::tray_icon
