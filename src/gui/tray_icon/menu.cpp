// The icon's menu on the bus (com.canonical.dbusmenu), served by us over GDBus.
//
// Not through libdbusmenu-glib: that library defers its layout and property signals to
// g_idle_add/g_timeout_add, i.e. to GLib's global default context, which no thread of ours
// runs, and it reaches the bus through the process-wide shared connection. Serving the small
// flat menu ourselves keeps every call and signal on the icon's own context and connection.
//
// Entry ids are positions (1-based; 0 is the root), so a menu rebuilt with the same shape
// only changes properties and an open menu on the host stays open.

#include <string_view>
#include <utility>

#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon {

// The text is either a fixed string or a callback given the item. An empty callback yields an
// empty string, and an exception from the callback propagates to draw_entry.
std::string MenuItem::current_text() const {
  if (const auto* s = std::get_if<std::string>(&text)) return *s;
  const auto& cb = std::get<TextCallback>(text);
  return cb ? cb(*this) : std::string();
}

namespace detail {
namespace {

// Introspection data for the menu object. The interface has read-only properties, seven methods
// and three signals, all dispatched by method_call and get_property below.
const char* MENU_XML = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

GDBusNodeInfo* menu_info() {
  // The XML is parsed once on the first call and kept for the process lifetime.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
  return info;
}

// dbusmenu labels take "_" as the mnemonic mark; doubled, it shows as itself.
std::string escape_mnemonics(const std::string& s) {
  // For example, "Save_as" becomes "Save__as", so the underscore is shown rather than taken as an
  // access key.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The properties the menu has, each a bit of a set.
enum Property : unsigned {
  // Each property is one bit. ALL is 63, the six low bits set, and stands for every property.
  TYPE = 1u << 0,
  LABEL = 1u << 1,
  ENABLED = 1u << 2,
  DEFAULT = 1u << 3,  // "x-kestrix-default" marks the entry a click on the icon runs
  VISIBLE = 1u << 4,
  CHILDREN_DISPLAY = 1u << 5,
  ALL = (1u << 6) - 1,
};

// The wire name of each property, searched linearly by property_bit.
constexpr std::pair<std::string_view, Property> PROPERTIES[] = {
    {"type", TYPE},       {"label", LABEL},
    {"enabled", ENABLED}, {"x-kestrix-default", DEFAULT},
    {"visible", VISIBLE}, {"children-display", CHILDREN_DISPLAY},
};

unsigned property_bit(std::string_view name) {
  for (const auto& [known, bit] : PROPERTIES)
    if (known == name) return bit;
  // An unknown name yields 0, so it adds no bit to the wanted set.
  return 0;  // hosts may ask for properties we do not have
}

// The properties a call asks for by name, none meaning all. A host may name any number of
// them, so each name is looked up once per call, never once per property it could match.
class PropertyNames {
 public:
  PropertyNames() = default;
  // The call's "as".
  explicit PropertyNames(GVariant* list) {
    GVariantIter it;
    // g_variant_iter_init returns the number of children, so an empty list keeps ALL: asking for
    // no names means asking for all of them.
    if (g_variant_iter_init(&it, list) == 0) return;
    // A non-empty list starts from nothing. A list made only of unknown names therefore selects no
    // property at all.
    _wanted = 0;
    const gchar* s;
    while (g_variant_iter_next(&it, "&s", &s)) _wanted |= property_bit(s);
  }
  // Used by GetProperty for a single name. An unknown name selects nothing.
  explicit PropertyNames(const char* one) : _wanted(property_bit(one)) {}
  bool wanted(Property p) const { return (_wanted & p) != 0; }

 private:
  unsigned _wanted = ALL;
};

// Hosts ignore properties they do not know.
GVariant* entry_props(const EntryProps& e, const PropertyNames& names) {
  // Separators get only type and visible. Other entries get label, enabled, the default flag and
  // visible. Each key is added only if names wants it.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](Property p, const char* key, GVariant* v) {
    if (names.wanted(p)) g_variant_builder_add(&b, "{sv}", key, v);
    else Variant::sink(v);  // not wanted: freed at once
  };
  if (e.separator) {
    add(TYPE, "type", g_variant_new_string("separator"));
  } else {
    // The label is first made valid UTF-8, then its underscores are doubled so they show
    // literally.
    add(LABEL, "label", g_variant_new_string(escape_mnemonics(valid_utf8(e.label)).c_str()));
    add(ENABLED, "enabled", g_variant_new_boolean(e.enabled));
    add(DEFAULT, "x-kestrix-default", g_variant_new_boolean(e.is_default));
  }
  add(VISIBLE, "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// The root has only children-display, set to "submenu", which tells the host that the root holds
// child entries.
GVariant* root_props(const PropertyNames& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (names.wanted(CHILDREN_DISPLAY))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// Builds one layout node (id, properties, children). A leaf passes no builder and gets an empty
// child array, and the @a{sv} format consumes props.
GVariant* node(gint32 id, GVariant* props, GVariantBuilder* children) {
  GVariantBuilder empty;
  if (!children) {
    g_variant_builder_init(&empty, G_VARIANT_TYPE("av"));
    children = &empty;
  }
  return g_variant_new("(i@a{sv}av)", id, props, children);
}

bool valid_id(const Impl& impl, gint32 id) {
  // Entry ids run from 1 to the entry count; for example, 3 entries give ids 1, 2 and 3. The root
  // id 0 fails here, so callers that accept the root test for 0 first.
  return id >= 1 && static_cast<std::size_t>(id) <= impl.pub_entries.size();
}

// What `item` shows now; a text callback that throws leaves the text `before` showed.
EntryProps draw_entry(const MenuItem& item, const EntryProps* before) {
  // A separator carries only its flag; its label, enabled and default fields stay at their
  // defaults.
  EntryProps e;
  e.separator = item.separator;
  if (item.separator) return e;
  e.enabled = item.enabled;
  e.is_default = item.is_default;
  try {
    e.label = item.current_text();
  } catch (const std::exception& ex) {
    log().warning(std::string("menu text callback failed: ") + ex.what());
    // When there is no earlier entry at this position, the label is left empty.
    if (before) e.label = before->label;
  } catch (...) {
    log().warning("menu text callback failed");
    if (before) e.label = before->label;
  }
  return e;
}

// Texts again; answers whether anything shown changed, and announces it when asked.
bool redraw(Impl& impl, bool announce) {
  const Menu empty;
  // A null pub_menu draws as a menu with no entries.
  const Menu& menu = impl.pub_menu ? *impl.pub_menu : empty;
  std::vector<EntryProps> drawn;
  drawn.reserve(menu.size());
  for (std::size_t i = 0; i < menu.size(); ++i)
    drawn.push_back(draw_entry(menu[i], i < impl.pub_entries.size() ? &impl.pub_entries[i] : nullptr));

  // The shape is the same when the count and the separator positions both match. Ids then still
  // name entries of the same kind.
  bool same_shape = drawn.size() == impl.pub_entries.size();
  for (std::size_t i = 0; same_shape && i < drawn.size(); ++i)
    same_shape = drawn[i].separator == impl.pub_entries[i].separator;

  std::vector<std::size_t> changed;
  // Changed entries are collected only for an unchanged shape. A new shape announces the whole
  // layout instead.
  for (std::size_t i = 0; same_shape && i < drawn.size(); ++i)
    if (!(drawn[i] == impl.pub_entries[i])) changed.push_back(i);

  // The new entries are stored before any signal, so a host that queries again after a signal sees
  // the new state.
  impl.pub_entries = std::move(drawn);
  if (!same_shape) {
    // The revision grows and LayoutUpdated names parent 0, so the host fetches the whole layout
    // again. For example, a 3-entry menu that gains an entry gives 4 vs 3 and takes this path.
    ++impl.revision;
    if (announce) impl.emit(MENU_PATH, MENU_IFACE, "LayoutUpdated", g_variant_new("(ui)", impl.revision, 0));
    return true;
  }
  if (changed.empty()) return false;
  if (announce) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Each changed entry is sent under id i+1 with all its properties.
    for (std::size_t i : changed)
      g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(i + 1),
                            entry_props(impl.pub_entries[i], PropertyNames()));
    // removedProps stays empty: with the same shape, an entry keeps the same kind and so the same
    // property keys.
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    impl.emit(MENU_PATH, MENU_IFACE, "ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  }
  return true;
}

GVariant* layout(Impl& impl, gint32 parent, gint32 depth, const PropertyNames& names) {
  // A non-zero parent must be a valid id, which the caller checks. It is returned without
  // children, since the menu is flat.
  if (parent != 0) return node(parent, entry_props(impl.pub_entries[parent - 1], names), nullptr);
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth 0 returns the root alone. Any other depth, including -1, returns the root with every
  // entry one level down.
  if (depth != 0) {
    for (std::size_t i = 0; i < impl.pub_entries.size(); ++i)
      g_variant_builder_add(&children, "v",
                            node(static_cast<gint32>(i + 1), entry_props(impl.pub_entries[i], names), nullptr));
  }
  return node(0, root_props(names), &children);
}

void clicked(Impl& impl, gint32 id, const char* event) {
  // Only a click chooses an entry; hover, opened and closed need nothing. An id that is no
  // longer in the menu (the menu changed under the host) is ignored.
  if (std::string(event) != "clicked" || !valid_id(impl, id)) return;
  // Ids are 1-based, so entry id 1 is index 0.
  run_entry_later(impl, static_cast<std::size_t>(id - 1));
}

// A method call answered exactly once: when the answer was not given on the way out (an
// exception), the host gets an error at once instead of waiting for its time-out.
class Answer {
 public:
  explicit Answer(GDBusMethodInvocation* inv) : _inv(inv) {}
  // If neither value nor error answered the call, for example because an exception unwound
  // answer_call, the host gets FAILED here instead of waiting for its time-out.
  ~Answer() {
    if (_inv) error(G_DBUS_ERROR_FAILED, "the menu could not answer");
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  void value(GVariant* v) { g_dbus_method_invocation_return_value(take(), v); }
  void error(GDBusError code, const std::string& text) {
    g_dbus_method_invocation_return_error_literal(take(), G_DBUS_ERROR, code, text.c_str());
  }

 private:
  // Hands out the invocation and clears it, which marks the call as answered for the destructor.
  GDBusMethodInvocation* take() {
    GDBusMethodInvocation* inv = _inv;
    _inv = nullptr;
    return inv;
  }
  GDBusMethodInvocation* _inv;
};

void answer_call(Impl& impl, const std::string& m, GVariant* params, Answer& answer) {
  impl.check_loop_thread();
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names_raw = nullptr;
    // The @as name list comes out as a new reference that Variant adopts, so it is released when
    // the branch returns.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names_raw);
    const Variant names_list = Variant::adopt(names_raw);
    const PropertyNames names(names_list.get());
    // The parent is checked before layout indexes pub_entries[parent - 1].
    if (parent != 0 && !valid_id(impl, parent)) {
      answer.error(G_DBUS_ERROR_INVALID_ARGS, "no menu entry " + std::to_string(parent));
      return;
    }
    // The revision sent with the layout lets the host match it against later LayoutUpdated
    // signals.
    answer.value(g_variant_new("(u@(ia{sv}av))", impl.revision, layout(impl, parent, depth, names)));
  } else if (m == "GetGroupProperties") {
    GVariant* ids_raw = nullptr;
    GVariant* names_raw = nullptr;
    g_variant_get(params, "(@ai@as)", &ids_raw, &names_raw);
    Variant ids_v = Variant::adopt(ids_raw);
    const Variant names_list = Variant::adopt(names_raw);
    const PropertyNames names(names_list.get());
    std::vector<gint32> ids;
    GVariantIter it;
    g_variant_iter_init(&it, ids_v.get());
    gint32 id;
    while (g_variant_iter_next(&it, "i", &id)) ids.push_back(id);
    // An empty id list means every entry. The root is not included unless it is named.
    if (ids.empty())
      for (std::size_t i = 0; i < impl.pub_entries.size(); ++i) ids.push_back(static_cast<gint32>(i + 1));
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    // Id 0 returns the root's properties and unknown ids are skipped. A repeated id gives a
    // repeated row.
    for (gint32 i : ids) {
      if (i == 0) g_variant_builder_add(&out, "(i@a{sv})", 0, root_props(names));
      else if (valid_id(impl, i))
        g_variant_builder_add(&out, "(i@a{sv})", i, entry_props(impl.pub_entries[i - 1], names));
    }
    answer.value(g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const PropertyNames names(name);
    // The names filter leaves at most the one requested key in props. For example, GetProperty(2,
    // "label") builds only entry 2's label. An unknown id leaves props null.
    Variant props = Variant::sink(id == 0              ? root_props(names)
                                  : valid_id(impl, id) ? entry_props(impl.pub_entries[id - 1], names)
                                                       : nullptr);
    // The lookup fails for an unknown id, an unknown name, or a key the entry lacks, such as
    // "label" on a separator. Each case gives INVALID_ARGS.
    Variant value = Variant::adopt(props ? g_variant_lookup_value(props.get(), name, nullptr) : nullptr);
    if (!value) {
      answer.error(G_DBUS_ERROR_INVALID_ARGS,
                   std::string("no property ") + name + " of menu entry " + std::to_string(id));
      return;
    }
    answer.value(g_variant_new("(v)", value.get()));
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event data and the timestamp are skipped.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The reply goes out before clicked, so the host is answered before the action is queued.
    answer.value(nullptr);
    clicked(impl, id, event);
  } else if (m == "EventGroup") {
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<gint32, std::string>> events;
    Variant list = Variant::adopt(g_variant_get_child_value(params, 0));
    GVariantIter it;
    g_variant_iter_init(&it, list.get());
    gint32 id;
    const gchar* event;
    guint32 ts;
    // Unknown ids are reported in idErrors. Events on known ids are kept and handled after the
    // reply, and clicked ignores every event that is not "clicked".
    while (g_variant_iter_next(&it, "(i&s@vu)", &id, &event, nullptr, &ts)) {
      if (valid_id(impl, id)) events.emplace_back(id, event);
      else g_variant_builder_add(&errors, "i", id);
    }
    answer.value(g_variant_new("(ai)", &errors));
    for (auto& [i, e] : events) clicked(impl, i, e.c_str());
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    // Before the host shows the menu, the texts are drawn again and any change is announced. An
    // unknown id answers false without a redraw.
    bool changed = (id == 0 || valid_id(impl, id)) && redraw(impl, true);
    answer.value(g_variant_new("(b)", changed));
  } else if (m == "AboutToShowGroup") {
    Variant ids = Variant::adopt(g_variant_get_child_value(params, 0));
    GVariantIter it;
    g_variant_iter_init(&it, ids.get());
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    bool any = false;
    gint32 id;
    // The menu is redrawn at most once per call. A change reports only id 0. For example, ids [0,
    // 1, 99] on 3 entries give one redraw and 99 in errors.
    while (g_variant_iter_next(&it, "i", &id)) {
      if (id != 0 && !valid_id(impl, id)) {
        g_variant_builder_add(&errors, "i", id);
        continue;
      }
      if (!any) {
        any = true;
        if (redraw(impl, true)) g_variant_builder_add(&updates, "i", 0);
      }
    }
    answer.value(g_variant_new("(aiai)", &updates, &errors));
  } else {
    answer.error(G_DBUS_ERROR_UNKNOWN_METHOD, "no method " + m);
  }
}

// The Answer lives inside the guarded lambda. If answer_call throws, its destructor runs during
// unwinding and sends the error.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* inv, gpointer data) {
  guarded("a call on the menu", [&] {
    Answer answer(inv);
    answer_call(*static_cast<Impl*>(data), method, params, answer);
  });
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError** error,
                       gpointer) {
  GVariant* value = nullptr;
  guarded("reading a menu property", [&] {
    std::string p = prop;
    // Every menu property is constant, so the handler ignores the Impl user data.
    if (p == "Version") value = g_variant_new_uint32(3);
    else if (p == "TextDirection") value = g_variant_new_string("ltr");
    else if (p == "Status") value = g_variant_new_string("normal");
    else if (p == "IconThemePath") value = g_variant_new_strv(nullptr, 0);
  });
  // Any name not handled above, and any read cut short in guarded, gives UNKNOWN_PROPERTY.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return value;
}

const GDBusInterfaceVTable MENU_VTABLE = {method_call, get_property, nullptr, {}};

}  // namespace

guint register_menu(Impl& impl, GError** error) {
  // Serves the menu at MENU_PATH with impl as user data. As with any GDBus registration, it
  // returns 0 and sets error on failure.
  return g_dbus_connection_register_object(impl.conn, MENU_PATH, menu_info()->interfaces[0], &MENU_VTABLE, &impl,
                                           nullptr, error);
}

void redraw_menu(Impl& impl, bool announce) {
  impl.check_loop_thread();
  // With announce false, pub_entries and the revision are updated without sending any signal.
  redraw(impl, announce);
}

// Returns the index of the first non-separator entry marked is_default. Whether it is enabled is
// checked later by run_entry_later.
std::optional<std::size_t> default_entry(const Impl& impl) {
  if (!impl.pub_menu) return std::nullopt;
  for (std::size_t i = 0; i < impl.pub_menu->size(); ++i)
    if ((*impl.pub_menu)[i].is_default && !(*impl.pub_menu)[i].separator) return i;
  return std::nullopt;
}

void run_entry_later(Impl& impl, std::size_t index) {
  impl.check_loop_thread();
  // The menu the host saw, kept alive through the action even if it sets a new one.
  std::shared_ptr<const Menu> menu = impl.pub_menu;
  // Without a menu, or with an index past its end, nothing is queued.
  if (!menu || index >= menu->size()) return;
  const MenuItem& item = (*menu)[index];
  // Separators, disabled entries and entries without an action do nothing.
  if (item.separator || !item.enabled || !item.action) return;
  // post_locked is called while impl.m is held.
  std::lock_guard<std::mutex> lock(impl.m);
  // The action runs later, receiving the icon from with_icon. An exception from the action is
  // logged and goes no further.
  impl.post_locked([menu, index](Impl& self) {
    self.with_icon([&](Icon& icon) {
      const MenuItem& entry = (*menu)[index];
      try {
        entry.action(icon, entry);
      } catch (const std::exception& e) {
        log().error(std::string("menu action failed: ") + e.what());
      } catch (...) {
        log().error("menu action failed");
      }
    });
  });
}

}  // namespace detail
}  // namespace gui::tray_icon
