#pragma once
// Owners for the GLib values the icon code makes: each frees its value on every way out, so
// no branch (and no exception) can leak or double-free one.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace gui::tray_icon::detail {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
// A source we attached: taken off its context and released.
struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

// GError* filled through out(): `Error e; f(..., e.out()); if (e) ... e.message()`.
class Error {
 public:
  Error() = default;
  ~Error() { clear(); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  GError** out() {
    clear();
    return &_e;
  }
  explicit operator bool() const { return _e != nullptr; }
  GError* get() const { return _e; }
  std::string message() const { return _e ? _e->message : "unknown failure"; }
  bool matches(GQuark domain, int code) const { return _e && g_error_matches(_e, domain, code); }

 private:
  void clear() {
    if (_e) g_error_free(_e);
    _e = nullptr;
  }
  GError* _e = nullptr;
};

// A GVariant we hold a reference to. Floating values are sunk, so an owner of a fresh value
// built with g_variant_new frees it when it is not handed on.
class Variant {
 public:
  Variant() = default;
  // Takes over a reference we already own (a call's reply, g_variant_get's "@" results).
  static Variant adopt(GVariant* v) { return Variant(v); }
  // Holds a new value (floating or not) until it is released or handed on.
  static Variant sink(GVariant* v) { return Variant(v ? g_variant_ref_sink(v) : nullptr); }
  explicit operator bool() const { return static_cast<bool>(_v); }
  GVariant* get() const { return _v.get(); }
  GVariant* release() { return _v.release(); }

 private:
  explicit Variant(GVariant* v) : _v(v) {}
  std::unique_ptr<GVariant, VariantUnref> _v;
};

template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
using Source = std::unique_ptr<GSource, SourceDestroy>;
using Context = std::unique_ptr<GMainContext, ContextUnref>;
using Loop = std::unique_ptr<GMainLoop, LoopUnref>;

// Makes `ctx` the calling thread's default context for as long as it lives.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* ctx) : _ctx(ctx) { g_main_context_push_thread_default(_ctx); }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(_ctx); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* _ctx;
};

}  // namespace gui::tray_icon::detail
