// The icon object: stored state, hand-over onto the icon's loop, and the loop itself.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {
namespace detail {
namespace {

constexpr int REQUEST_NAME_TIMEOUT_MS = 5000;

struct Posted {
  std::shared_ptr<Impl> impl;
  std::function<void(Impl&)> fn;
};

gboolean posted_cb(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  // Once run() is ending, the connection is gone and nothing is carried out any more.
  guarded("work posted to the icon's loop", [&] {
    if (p->impl->conn) p->fn(*p->impl);
  });
  return G_SOURCE_REMOVE;
}

void posted_free(gpointer data) { delete static_cast<Posted*>(data); }

// A well-known name per icon, as the item protocol suggests. Unique only within our PID
// namespace: request_name goes on to the next one while it is taken.
std::string next_bus_name() {
  static std::atomic<unsigned> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

Impl::Impl(std::string n, RgbaImage img, std::string t, Menu mn)
    : name(std::move(n)),
      image(std::move(img)),
      title(std::move(t)),
      menu(std::make_shared<const Menu>(std::move(mn))) {}

void Impl::post_locked(std::function<void(Impl&)> fn) {
  if (!ctx) return;
  // An idle source rather than g_main_context_invoke: that would run fn at once when the
  // caller is the loop's own thread (a menu action), in the middle of its caller.
  auto posted = std::make_unique<Posted>(Posted{shared_from_this(), std::move(fn)});
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, posted_cb, posted.release(), posted_free);
  g_source_attach(src, ctx);
  g_source_unref(src);
}

void Impl::request_sync_locked() {
  if (!ctx || sync_pending) return;
  sync_pending = true;
  post_locked([](Impl& self) { self.sync(); });
}

void Impl::with_icon(const std::function<void(Icon&)>& fn) {
  Icon* icon;
  {
    std::lock_guard<std::mutex> lock(m);
    icon = owner;
    if (!icon) return;
    in_callbacks.push_back(std::this_thread::get_id());
  }
  struct Done {
    Impl& self;
    ~Done() {
      std::lock_guard<std::mutex> lock(self.m);
      auto& ids = self.in_callbacks;
      ids.erase(std::find(ids.begin(), ids.end(), std::this_thread::get_id()));
      self.callbacks_done.notify_all();
    }
  } done{*this};
  fn(*icon);
}

void Impl::sync() {
  check_loop_thread();
  std::string t;
  RgbaImage img;
  bool vis;
  std::shared_ptr<const Menu> mn;
  bool refresh;
  {
    std::lock_guard<std::mutex> lock(m);
    sync_pending = false;
    t = valid_utf8(title);
    img = image;
    vis = visible;
    mn = menu;
    refresh = menu_refresh;
    menu_refresh = false;
  }
  bool title_changed = t != pub_title;
  bool image_changed = !(img == pub_image);
  bool status_changed = vis != pub_visible;
  pub_title = std::move(t);
  pub_image = std::move(img);
  pub_visible = vis;
  item_changed(*this, title_changed, image_changed, status_changed);
  if (mn != pub_menu || refresh) {
    pub_menu = std::move(mn);
    redraw_menu(*this, true);
  }
}

void Impl::fail_start(std::string message) {
  check_loop_thread();
  if (!start_error) start_error = std::move(message);
  g_main_loop_quit(loop);
}

void Impl::emit(const char* path, const char* iface, const char* signal, GVariant* args) {
  check_loop_thread();
  Variant hold = Variant::sink(args);  // freed also when the signal cannot be sent
  Error error;
  if (!g_dbus_connection_emit_signal(conn, nullptr, path, iface, signal, hold.get(), error.out()))
    log().debug(std::string("signal ") + signal + " not sent: " + error.message());
}

}  // namespace detail

// The header only names it; everything lives in the shared detail::Impl.
struct Icon::Impl : detail::Impl {
  using detail::Impl::Impl;
};

Icon::Icon(std::string name, RgbaImage image, std::string title, Menu menu)
    : _impl(std::make_shared<Impl>(std::move(name), std::move(image), std::move(title), std::move(menu))) {
  _impl->owner = this;
}

Icon::~Icon() {
  stop();
  std::unique_lock<std::mutex> lock(_impl->m);
  _impl->owner = nullptr;
  // A callback on another thread still has this icon in hand; one on this thread is our caller.
  const auto here = std::this_thread::get_id();
  _impl->callbacks_done.wait(lock, [&] {
    const auto& ids = _impl->in_callbacks;
    return std::all_of(ids.begin(), ids.end(), [&](std::thread::id id) { return id == here; });
  });
}

void Icon::stop() {
  {
    std::lock_guard<std::mutex> lock(_impl->m);
    _impl->stopped = true;
    if (_impl->loop) g_main_loop_quit(_impl->loop);
  }
  _impl->balloons->stop();
}

void Icon::set_visible(bool visible) {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->visible = visible;
  _impl->request_sync_locked();
}

bool Icon::visible() const {
  std::lock_guard<std::mutex> lock(_impl->m);
  return _impl->visible;
}

void Icon::set_image(RgbaImage image) {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->image = std::move(image);
  _impl->request_sync_locked();
}

void Icon::set_title(std::string title) {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->title = std::move(title);
  _impl->request_sync_locked();
}

std::string Icon::title() const {
  std::lock_guard<std::mutex> lock(_impl->m);
  return _impl->title;
}

void Icon::set_menu(Menu menu) {
  auto fresh = std::make_shared<const Menu>(std::move(menu));
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->menu = std::move(fresh);
  _impl->request_sync_locked();
}

void Icon::update_menu() {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->menu_refresh = true;
  _impl->request_sync_locked();
}

void Icon::set_host_wait(std::chrono::duration<double> wait) {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->host_wait = wait;
}

void Icon::set_answer_wait(std::chrono::duration<double> wait) {
  std::lock_guard<std::mutex> lock(_impl->m);
  _impl->answer_wait = wait;
}

const std::string& Icon::name() const { return _impl->name; }

bool Icon::on_loop_thread() const {
  std::lock_guard<std::mutex> lock(_impl->m);
  return _impl->ctx != nullptr && _impl->loop_owner.is_owner();
}

void Icon::notify_later(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  _impl->balloons->post(title, text, std::move(done));
}

bool Icon::notify(const std::string& title, const std::string& text) {
  // The icon's own thread never waits on the notification server, so it cannot know the answer.
  if (on_loop_thread())
    throw std::logic_error(
        "Icon::notify on the icon's own thread would wait on the notification server: use notify_later");
  return _impl->balloons->post_and_wait(title, text);
}

namespace {

// The bus went away under the loop (not our own close): the icon is gone with it.
void bus_closed_cb(GDBusConnection*, gboolean, GError* error, gpointer data) {
  detail::guarded("the session bus closing", [&] {
    auto& impl = *static_cast<detail::Impl*>(data);
    impl.check_loop_thread();
    impl.bus_closed = error ? error->message : "the connection ended";
    g_main_loop_quit(impl.loop);
  });
}

// The one run() that has the loop, from its first check to its end.
struct Running {
  detail::Impl& impl;
  ~Running() {
    std::lock_guard<std::mutex> lock(impl.m);
    impl.running = false;
  }
};

// What run() puts up, taken down again on every way out of it, in the reverse order.
struct LoopResources {
  detail::Impl& impl;
  GDBusConnection* conn = nullptr;
  detail::Context ctx{g_main_context_new()};
  std::optional<detail::ThreadDefaultContext> as_default;
  detail::Loop loop{g_main_loop_new(ctx.get(), FALSE)};

  explicit LoopResources(detail::Impl& i) : impl(i) { as_default.emplace(ctx.get()); }
  // Opened on the loop's context, so that the bus going away is heard there.
  void open_bus() {
    conn = detail::open_session_bus(detail::BUS_CONNECT_TIMEOUT_S, ctx.get());
    impl.conn = conn;
    impl.bus_closed.reset();
    impl.closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(bus_closed_cb), &impl);
  }
  ~LoopResources() {
    {
      std::lock_guard<std::mutex> lock(impl.m);
      impl.ctx = nullptr;
      impl.loop = nullptr;
      impl.sync_pending = false;
    }
    detail::unwatch_host(impl);
    if (impl.closed_handler) g_signal_handler_disconnect(conn, impl.closed_handler);
    impl.closed_handler = 0;
    if (impl.menu_reg) g_dbus_connection_unregister_object(conn, impl.menu_reg);
    if (impl.item_reg) g_dbus_connection_unregister_object(conn, impl.item_reg);
    impl.menu_reg = impl.item_reg = 0;
    detail::close_bus(conn);
    impl.conn = nullptr;
    impl.setup = nullptr;
    impl.no_host_yet = nullptr;
    // Let what is still queued (cancelled calls, posted changes) finish or be dropped here.
    while (g_main_context_iteration(ctx.get(), FALSE)) {
    }
    as_default.reset();
  }
};

// Asks for a well-known name for the item, the next number while the name is taken; the
// reason when none can be had.
std::optional<std::string> request_name(detail::Impl& impl) {
  std::string first;
  for (int attempt = 1;; ++attempt) {
    impl.bus_name = detail::next_bus_name();
    if (first.empty()) first = impl.bus_name;
    detail::Error error;
    detail::Variant reply = detail::Variant::adopt(g_dbus_connection_call_sync(
        impl.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", impl.bus_name.c_str(), detail::NAME_FLAG_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, detail::REQUEST_NAME_TIMEOUT_MS, nullptr, error.out()));
    if (!reply) return "the icon could not be put on the bus: " + error.message();
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result == detail::NAME_REPLY_PRIMARY_OWNER) return std::nullopt;
    if (result != detail::NAME_REPLY_EXISTS) return "the bus name " + impl.bus_name + " could not be had";
    if (attempt == detail::BUS_NAME_TRIES) return "the bus names " + first + " to " + impl.bus_name + " are all taken";
  }
}

}  // namespace

namespace detail {
Impl& impl_of(Icon& icon) { return *icon._impl; }
}  // namespace detail

void Icon::run(std::function<void(Icon&)> setup, std::function<void(Icon&)> no_host_yet) {
  std::shared_ptr<detail::Impl> impl = _impl;  // alive through the loop, whatever happens
  {
    std::lock_guard<std::mutex> lock(impl->m);
    if (impl->stopped) return;
    if (impl->running) throw std::logic_error("the icon's loop is already running");
    impl->running = true;
  }
  Running running{*impl};
  impl->loop_owner.take();
  LoopResources res(*impl);
  res.open_bus();
  impl->setup = std::move(setup);
  impl->no_host_yet = std::move(no_host_yet);
  impl->start_error.reset();
  impl->registering = impl->registered = impl->registered_once = false;
  bool stopped_early;
  {
    std::lock_guard<std::mutex> lock(impl->m);
    stopped_early = impl->stopped;
    impl->ctx = res.ctx.get();
    impl->loop = res.loop.get();
    impl->pub_title = detail::valid_utf8(impl->title);
    impl->pub_image = impl->image;
    impl->pub_visible = impl->visible;
    impl->pub_menu = impl->menu;
    impl->menu_refresh = false;
    impl->host_wait_now = impl->host_wait;
    impl->answer_wait_now = impl->answer_wait;
  }
  if (stopped_early) return;
  impl->pub_entries.clear();
  detail::redraw_menu(*impl, false);

  detail::Error error;
  impl->item_reg = detail::register_item(*impl, error.out());
  if (impl->item_reg) impl->menu_reg = detail::register_menu(*impl, error.out());
  if (error) impl->start_error = "the icon could not be put on the bus: " + error.message();
  if (!impl->start_error) impl->start_error = request_name(*impl);
  if (!impl->start_error) {
    detail::watch_host(*impl);
    // A stop() between here and the loop's start would be lost by g_main_loop_run, so
    // the loop looks at the flag once it runs.
    {
      std::lock_guard<std::mutex> lock(impl->m);
      impl->post_locked([](detail::Impl& self) {
        std::lock_guard<std::mutex> l(self.m);
        if (self.stopped) g_main_loop_quit(self.loop);
      });
    }
    g_main_loop_run(res.loop.get());
  }
  if (impl->start_error) throw IconStartError("the tray icon failed to start: " + *impl->start_error);
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(impl->m);
    stopped = impl->stopped;
  }
  // After a stop() the loop was ending anyway: the bus going with it changes nothing.
  if (impl->bus_closed && !stopped)
    throw SessionBusClosedError("the session bus closed under the tray icon: " + *impl->bus_closed);
}

}  // namespace gui::tray_icon
