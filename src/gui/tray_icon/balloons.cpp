// Balloons: the queue, its thread, and the calls to org.freedesktop.Notifications.

#include <cstring>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "common/named_thread.hpp"
#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {
namespace detail {
namespace {

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";
constexpr int NOTIFY_TIMEOUT_MS = static_cast<int>(NOTIFY_TIMEOUT.count());
constexpr std::chrono::duration<double> NOTIFY_CONNECT_TIMEOUT_S{3.0};

// The balloon thread's connection and what it knows of the server behind it. The server's
// owner is followed from the bus's NameOwnerChanged signals, which arrive on the thread's own
// context and are taken in before each balloon: a balloon costs its Notify alone.
struct Channel {
  GMainContext* ctx = nullptr;  // the balloon thread's; the owner's signals come in here
  GDBusConnection* conn = nullptr;
  guint owner_sub = 0;
  std::string owner;           // the unique name of the server below, "" while unknown
  std::optional<bool> markup;  // that server reads bodies as markup; unknown until asked
  unsigned owner_changes = 0;  // NameOwnerChanged signals taken in so far

  void forget_server() {
    owner.clear();
    markup.reset();
  }
  void close() {
    if (conn) {
      if (owner_sub) g_dbus_connection_signal_unsubscribe(conn, owner_sub);
      close_bus(conn);
    }
    owner_sub = 0;
    conn = nullptr;
    forget_server();
  }
};

void owner_changed_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
  guarded("the notification server's owner changing", [&] {
    auto& ch = *static_cast<Channel*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    ++ch.owner_changes;
    // Another server, or none: what we knew of the one before no longer holds.
    if (ch.owner != new_owner) ch.forget_server();
  });
}

bool open(Channel& ch) {
  if (ch.conn && g_dbus_connection_is_closed(ch.conn)) ch.close();
  if (ch.conn) return true;
  try {
    ch.conn = open_session_bus(NOTIFY_CONNECT_TIMEOUT_S);
  } catch (const std::exception& e) {
    log().debug(std::string("balloon not posted: ") + e.what());
    return false;
  }
  // Subscribed before the first call, so no change after that call goes unheard.
  ch.owner_sub = g_dbus_connection_signal_subscribe(ch.conn, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged", "/org/freedesktop/DBus", NOTIFY_NAME,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, owner_changed_cb, &ch, nullptr);
  return true;
}

void take_in_owner_changes(Channel& ch) {
  while (g_main_context_iteration(ch.ctx, FALSE)) {
  }
}

// A call to the server and its reply (an error reply included); none when no reply came, with
// the reason in `error`.
Object<GDBusMessage> call(Channel& ch, const char* destination, const char* method, GVariant* body, Error& error) {
  Object<GDBusMessage> message(g_dbus_message_new_method_call(destination, NOTIFY_PATH, NOTIFY_NAME, method));
  if (body) g_dbus_message_set_body(message.get(), body);
  return Object<GDBusMessage>(g_dbus_connection_send_message_with_reply_sync(
      ch.conn, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, nullptr, error.out()));
}

bool from_bus(GDBusMessage* reply) { return g_strcmp0(g_dbus_message_get_sender(reply), "org.freedesktop.DBus") == 0; }

// The unique name that owns the server's name now, "" when none does or the bus does not say.
std::string name_owner(Channel& ch) {
  Error error;
  Variant reply = Variant::adopt(
      g_dbus_connection_call_sync(ch.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", NOTIFY_NAME), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, error.out()));
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// A server that owns the name but let GetCapabilities time out: it is taken to have no
// capabilities (plain text), so that every later balloon costs its Notify alone, not one more
// wait on that question. Its owner is learnt from the bus, so that another owner of the name is
// asked again. False when the name has no owner now, or changed hands during the call (the
// time-out may have been the one before's).
bool take_as_without_capabilities(Channel& ch, unsigned changes_before) {
  const std::string owner = name_owner(ch);
  take_in_owner_changes(ch);
  if (owner.empty() || ch.owner_changes != changes_before) return false;
  log().debug("the notification server " + owner + " did not say what it can do; it gets plain text");
  ch.owner = owner;
  ch.markup = false;
  return true;
}

// Asks whoever owns the server's name now (it may be started on demand) what it can do: learns
// its unique name and whether it reads bodies as markup. False when no server answers.
bool learn_capabilities(Channel& ch) {
  ch.forget_server();
  const unsigned changes_before = ch.owner_changes;
  Error error;
  Object<GDBusMessage> reply = call(ch, NOTIFY_NAME, "GetCapabilities", nullptr, error);
  if (!reply) {
    if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT) && take_as_without_capabilities(ch, changes_before))
      return true;
    // No server that answers: a Notify would fare no better.
    log().debug("balloon not posted: " + error.message());
    return false;
  }
  Error refused;
  if (g_dbus_message_to_gerror(reply.get(), refused.out())) {
    // The bus speaks for a server that is not there.
    if (from_bus(reply.get())) {
      log().debug("balloon not posted: " + refused.message());
      return false;
    }
    ch.owner = g_dbus_message_get_sender(reply.get());
    ch.markup = false;  // a server without the call takes plain text
    return true;
  }
  bool markup = false;
  GVariant* body = g_dbus_message_get_body(reply.get());
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(body, "(as)", &caps);
    while (g_variant_iter_next(caps, "&s", &cap))
      if (std::strcmp(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(caps);
  }
  ch.owner = g_dbus_message_get_sender(reply.get());
  ch.markup = markup;
  return true;
}

enum class Sent { posted, server_gone, failed };

// Notify, to the server whose capabilities we know: a new owner of the name gets no balloon
// escaped for the one before.
Sent notify(Channel& ch, const std::string& title, std::string body) {
  // A server that reads the body as markup would drop or mangle the "<" and "&" of paths,
  // process names and error texts, so such a body is sent escaped.
  if (*ch.markup) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  Error error;
  Object<GDBusMessage> reply = call(
      ch, ch.owner.c_str(), "Notify",
      g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1), error);
  if (!reply) {
    log().debug("balloon not posted: " + error.message());
    return Sent::failed;
  }
  Error refused;
  if (!g_dbus_message_to_gerror(reply.get(), refused.out())) return Sent::posted;
  // The server we knew has left, or no longer serves notifications.
  static constexpr GDBusError GONE[] = {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                                        G_DBUS_ERROR_UNKNOWN_METHOD, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                        G_DBUS_ERROR_UNKNOWN_INTERFACE};
  for (GDBusError code : GONE)
    if (refused.matches(G_DBUS_ERROR, code)) return Sent::server_gone;
  log().debug("balloon not posted: " + refused.message());
  return Sent::failed;
}

bool deliver(Channel& ch, const std::string& title, const std::string& text) {
  if (!open(ch)) return false;
  take_in_owner_changes(ch);
  const std::string t = valid_utf8(title);
  const std::string b = valid_utf8(text);
  // Once more when the server we knew turned out to be gone (its successor's signal may not
  // have been in yet).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ch.markup && !learn_capabilities(ch)) return false;
    switch (notify(ch, t, b)) {
      case Sent::posted: return true;
      case Sent::failed: return false;
      case Sent::server_gone:
        ch.forget_server();
        take_in_owner_changes(ch);
        break;
    }
  }
  log().debug("balloon not posted: the notification server left");
  return false;
}

}  // namespace

void Balloons::post(std::string title, std::string text, Done done) {
  enqueue(std::move(title), std::move(text), std::move(done));
}

std::uint64_t Balloons::enqueue(std::string title, std::string text, Done done) {
  std::vector<Done> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(_m);
    if (!_running) {
      // Every step of the loop catches its own failures; what escapes the rest ends the thread
      // with a report, and a later balloon starts another.
      threading::start_background_thread(
          "tray-balloons", [self = shared_from_this()] { self->thread_main(); }, report_thread_end);
      _running = true;
    }
    // A server that takes longer than balloons come in would otherwise hold every balloon
    // for ever (a few seconds each), and every caller that waits behind them.
    while (_queue.size() >= BALLOON_QUEUE_LIMIT) {
      dropped.push_back(std::move(_queue.front().done));
      _queue.pop_front();
      ++_dropped;
    }
    id = ++_next_id;
    _queue.push_back(Job{id, std::move(title), std::move(text), std::move(done)});
    _cv.notify_one();
  }
  // Outside the lock, so that a report may queue a balloon of its own.
  for (Done& d : dropped)
    if (d) guarded("a dropped balloon's report", [&] { d(false); });
  return id;
}

bool Balloons::post_and_wait(std::string title, std::string text) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> posted = result->get_future();
  std::uint64_t id = 0;
  try {
    id = enqueue(std::move(title), std::move(text), [result](bool ok) { result->set_value(ok); });
  } catch (const std::exception& e) {
    log().debug(std::string("balloon not posted: ") + e.what());
    return false;
  }
  if (posted.wait_for(NOTIFY_TIMEOUT) == std::future_status::ready) return posted.get();
  {
    std::lock_guard<std::mutex> lock(_m);
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
      if (it->id == id) {
        _queue.erase(it);
        log().debug("balloon not posted: the balloons before it were still waiting for the notification server");
        return false;
      }
    }
  }
  // Under way: the server's answer, should it come, comes too late for this caller.
  if (posted.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return posted.get();
  log().debug("balloon not posted in time: the notification server has not answered yet");
  return false;
}

void Balloons::stop() {
  std::lock_guard<std::mutex> lock(_m);
  _stopping = true;
  _cv.notify_one();
}

void Balloons::thread_main() {
  struct Ended {
    Balloons& b;
    bool normally = false;
    ~Ended() {
      if (normally) return;
      try {
        std::lock_guard<std::mutex> lock(b._m);
        b._running = false;
      } catch (...) {
      }
    }
  } ended{*this};
  Context ctx(g_main_context_new());
  ThreadDefaultContext as_default(ctx.get());
  Channel ch;
  ch.ctx = ctx.get();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(_m);
      if (_queue.empty() && _dropped > 0) {
        // Caught up: one record for all that were dropped since the queue was last empty.
        const std::size_t dropped = std::exchange(_dropped, 0);
        lock.unlock();
        guarded("reporting dropped balloons", [&] {
          log().info(std::to_string(dropped) + (dropped == 1 ? " balloon was" : " balloons were") +
                     " dropped unposted: the notification server did not keep up with them");
        });
        lock.lock();
      }
      _cv.wait(lock, [&] { return !_queue.empty() || _stopping; });
      if (_queue.empty()) {
        _running = false;
        ended.normally = true;
        break;
      }
      job = std::move(_queue.front());
      _queue.pop_front();
    }
    bool posted = false;
    guarded("posting a balloon", [&] { posted = deliver(ch, job.title, job.text); });
    if (job.done) guarded("a balloon's report", [&] { job.done(posted); });
  }
  guarded("closing the balloons' connection", [&] {
    ch.close();
    take_in_owner_changes(ch);
  });
}

}  // namespace detail

}  // namespace gui::tray_icon
