// The StatusNotifierItem object: the icon's properties, a click on it, and change signals.

#include "gui/tray_icon/detail.hpp"

namespace gui::tray_icon::detail {
namespace {

// Introspection data for the item object: read-only properties, four methods and six signals.
// item_info parses it and register_item serves its only interface.
const char* ITEM_XML = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* item_info() {
  // The XML is parsed on the first call and the result is kept in a function-local static for the
  // rest of the process, so every registration shares one node info.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  return info;
}

// Maps visibility to the item status text. Both the Status property and the NewStatus signal go
// through here, so a host never sees the two disagree.
const char* status_text(bool visible) { return visible ? "Active" : "Passive"; }

// ARGB32 in network byte order, as the item protocol wants it, from our RGBA.
GVariant* pixmaps(const RgbaImage& img) {
  // The list holds at most one pixmap. It stays empty when the image has no pixels or too few
  // bytes.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // A negative width or height counts as 0, which makes n 0 and leaves the list empty. For
  // example, a 16x16 image gives n = 256 and needs at least 1024 RGBA bytes.
  std::size_t n = static_cast<std::size_t>(img.width > 0 ? img.width : 0) *
                  static_cast<std::size_t>(img.height > 0 ? img.height : 0);
  // A buffer shorter than width*height*4 bytes yields an empty list instead of a read past its
  // end.
  if (n > 0 && img.rgba.size() >= n * 4) {
    auto* argb = static_cast<guint8*>(g_malloc(n * 4));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = img.rgba.data() + i * 4;
      // Each pixel is reordered from R,G,B,A to A,R,G,B. For example, bytes 10 20 30 FF become FF
      // 10 20 30.
      argb[i * 4 + 0] = p[3];
      argb[i * 4 + 1] = p[0];
      argb[i * 4 + 2] = p[1];
      argb[i * 4 + 3] = p[2];
    }
    // The variant takes ownership of argb and releases it with g_free when the variant is freed.
    // The TRUE flag skips GLib's format check, which any byte array passes.
    GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, n * 4, TRUE, g_free, argb);
    g_variant_builder_add(&list, "(ii@ay)", img.width, img.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// An empty a(iiay), used for every pixmap the item does not offer.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers one property by name from the published pub_ state. Every property in ITEM_XML has a
// branch here, so the error at the end is reached only for names outside the interface.
GVariant* property(Impl& impl, const gchar* prop, GError** error) {
  impl.check_loop_thread();
  std::string p = prop;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  // The name is passed through valid_utf8, since a GVariant string must be valid UTF-8.
  if (p == "Id") return g_variant_new_string(valid_utf8(impl.name).c_str());
  if (p == "Title") return g_variant_new_string(impl.pub_title.c_str());
  if (p == "Status") return g_variant_new_string(status_text(impl.pub_visible));
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps(impl.pub_image);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  // The tooltip tuple is icon name, icon pixmaps, title and text. Only the title is filled in, so
  // the tooltip repeats the item's title.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), impl.pub_title.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Points the host at the dbusmenu object that register_menu serves at MENU_PATH.
  if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError** error,
                       gpointer data) {
  GVariant* value = nullptr;
  // If the lookup returns nothing and leaves no error set, for example when guarded stopped it
  // early, a generic FAILED error is set. This way a null return always carries an error for
  // GDBus.
  guarded("reading an icon property", [&] { value = property(*static_cast<Impl*>(data), prop, error); });
  if (!value && error && !*error)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s could not be read", prop);
  return value;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  // Answer first, so the host never waits for the action.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  guarded("a call on the icon", [&] {
    auto& impl = *static_cast<Impl*>(data);
    impl.check_loop_thread();
    // Only Activate, a primary click, does anything: it queues the menu's default entry, if one
    // exists, through run_entry_later.
    if (std::string(method) == "Activate") {
      if (auto i = default_entry(impl)) run_entry_later(impl, *i);
    }
    // ContextMenu, SecondaryActivate and Scroll have nothing to do: the host shows the menu.
  });
}

// No set_property handler is given, since every property in the interface is read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {method_call, get_property, nullptr, {}};

}  // namespace

// Serves the item at ITEM_PATH with impl as user data, so impl must outlive the registration. As
// with any GDBus registration, it returns 0 and sets error on failure.
guint register_item(Impl& impl, GError** error) {
  return g_dbus_connection_register_object(impl.conn, ITEM_PATH, item_info()->interfaces[0], &ITEM_VTABLE, &impl,
                                           nullptr, error);
}

void item_changed(Impl& impl, bool title, bool image, bool status) {
  if (title) {
    // The ToolTip property carries the title, so a title change also announces NewToolTip.
    impl.emit(ITEM_PATH, ITEM_IFACE, "NewTitle", nullptr);
    impl.emit(ITEM_PATH, ITEM_IFACE, "NewToolTip", nullptr);
  }
  if (image) impl.emit(ITEM_PATH, ITEM_IFACE, "NewIcon", nullptr);
  // NewStatus carries the new status text, taken from pub_visible at the time of the call.
  if (status) impl.emit(ITEM_PATH, ITEM_IFACE, "NewStatus", g_variant_new("(s)", status_text(impl.pub_visible)));
}

}  // namespace gui::tray_icon::detail
