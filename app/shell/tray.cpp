// The StatusNotifierItem and its dbusmenu menu (see tray.hpp).
//
// The item's bus name is "org.kde.StatusNotifierItem-{pid}-1", owned before the item is registered
// with a watcher; the item lives at /StatusNotifierItem and its menu at /MenuBar. libdbusmenu-glib's
// server exports the menu when it has the session bus, which it asks for on its own; create() waits
// (a few turns of the main context) until the export is in place, so no host sees the item's Menu
// before the menu is there, and an export that fails is a failure of create().
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <vector>

namespace tolvane::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// How long create() waits for the menu's export. The server only needs the bus connection, which
// is already open: a few turns of the loop.
constexpr std::chrono::seconds kMenuExportLimit{10};

constexpr const char* kItemXml = R"XML(<node>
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
</node>)XML";

// The menu's interface, named only, to look whether the server's export is in place.
constexpr const char* kMenuProbeXml = R"(<node><interface name="com.canonical.dbusmenu"/></node>)";

}  // namespace

struct Tray::Impl {
  TrayOptions options;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint item_registration = 0;
  guint watcher_watch = 0;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items;
  std::string tooltip{kTrayTooltipBuilt};
  std::string pixels;  // ARGB32, network order

  ~Impl() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (item_registration != 0) g_dbus_connection_unregister_object(bus, item_registration);
    if (server != nullptr) g_object_unref(server);
    if (root != nullptr) g_object_unref(root);
    if (bus != nullptr) g_object_unref(bus);
  }

  GVariant* pixmap() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!pixels.empty()) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(options.icon.width),
                            static_cast<gint32>(options.icon.height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* empty_pixmap() const { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  GVariant* property(const char* name) const {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(options.id.c_str());
    if (n == "Title") return g_variant_new_string(options.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "IconPixmap") return pixmap();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmap();
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap(), tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(std::string(kTrayMenuPath).c_str());
    return nullptr;
  }

  void register_with_watcher() {
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             // A watcher that refuses the item leaves it unshown; the application runs on.
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (reply != nullptr) g_variant_unref(reply);
                           },
                           nullptr);
  }
};

namespace {

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Only a left click does something; a secondary click, scrolling and a context-menu request do not.
  if (std::string_view(method) == "Activate" && impl->options.on_activate) impl->options.on_activate();
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                           gpointer data) {
  GVariant* v = static_cast<Tray::Impl*>(data)->property(name);
  if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

const GDBusInterfaceVTable kItemVtable = {on_item_call, on_item_property, nullptr, {}};

void on_row_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolvane-id"));
  if (id != nullptr && impl->options.on_menu) impl->options.on_menu(id);
}

std::string gerror_text(GError* e, std::string_view fallback) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : std::string(fallback);
  if (e != nullptr) g_error_free(e);
  return text;
}

// Whether the server has put the menu's interface at its path on `bus`: a registration of ours at
// the same path and interface is refused once it has.
bool menu_exported(GDBusConnection* bus, GDBusInterfaceInfo* probe) {
  static const GDBusInterfaceVTable vtable = {};
  GError* error = nullptr;
  const guint id =
      g_dbus_connection_register_object(bus, std::string(kTrayMenuPath).c_str(), probe, &vtable, nullptr, nullptr, &error);
  if (id != 0) {
    g_dbus_connection_unregister_object(bus, id);
    return false;
  }
  const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
  g_error_free(error);
  return exists;
}

}  // namespace

std::string argb32_network_order(const manifest::DefaultIcon& icon) {
  std::string out;
  const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return out;
  out.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* p = &icon.rgba[i * 4];
    out[i * 4 + 0] = static_cast<char>(p[3]);
    out[i * 4 + 1] = static_cast<char>(p[0]);
    out[i * 4 + 2] = static_cast<char>(p[1]);
    out[i * 4 + 3] = static_cast<char>(p[2]);
  }
  return out;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::bus_name() const { return impl_->bus_name; }

DbusmenuMenuitem* Tray::item(std::string_view id) const {
  auto it = impl_->items.find(id);
  return it == impl_->items.end() ? nullptr : it->second;
}

void Tray::set_text(DbusmenuMenuitem* item, std::string_view text) {
  if (item == nullptr) return;
  const std::string t(text);
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, t.c_str());
}

void Tray::set_tooltip(std::string_view text) {
  impl_->tooltip = std::string(text);
  g_dbus_connection_emit_signal(impl_->bus, nullptr, std::string(kTrayItemPath).c_str(), kItemInterface, "NewToolTip",
                                nullptr, nullptr);
}

Expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->pixels = argb32_network_order(impl->options.icon);

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) return unexpected("no session bus: " + gerror_text(error, "unknown error"));

  // The menu: the rows made in the order status, tolvane, open, pause, quit, then the separators,
  // then put together top to bottom.
  impl->root = dbusmenu_menuitem_new_with_id(0);
  gint next_id = 1;
  for (const TrayRow& row : kTrayRows) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
    const std::string text(row.text);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, row.enabled);
    g_object_set_data_full(G_OBJECT(item), "tolvane-id", g_strndup(row.id.data(), row.id.size()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_row_activated), impl.get());
    impl->items.emplace(std::string(row.id), item);
  }
  DbusmenuMenuitem* separators[2];
  for (auto& s : separators) {
    s = dbusmenu_menuitem_new_with_id(next_id++);
    dbusmenu_menuitem_property_set(s, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  }
  DbusmenuMenuitem* order[] = {impl->items.at(std::string(kTrayStatus)),    separators[0],
                               impl->items.at(std::string(kTrayAssistant)), impl->items.at(std::string(kTrayOpen)),
                               impl->items.at(std::string(kTrayPause)),     separators[1],
                               impl->items.at(std::string(kTrayQuit))};
  for (DbusmenuMenuitem* item : order) {
    dbusmenu_menuitem_child_append(impl->root, item);
    g_object_unref(item);  // the root holds the rows now
  }

  const std::string menu_path(kTrayMenuPath);
  impl->server = dbusmenu_server_new(menu_path.c_str());
  dbusmenu_server_set_root(impl->server, impl->root);

  GDBusNodeInfo* probe_node = g_dbus_node_info_new_for_xml(kMenuProbeXml, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kMenuExportLimit;
  bool exported = menu_exported(impl->bus, probe_node->interfaces[0]);
  while (!exported && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    exported = menu_exported(impl->bus, probe_node->interfaces[0]);
    if (!exported) g_usleep(1000);
  }
  g_dbus_node_info_unref(probe_node);
  if (!exported) return unexpected(std::string("the tray menu could not be exported on the session bus"));

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) return unexpected("the tray item's interface: " + gerror_text(error, "invalid"));
  impl->item_registration = g_dbus_connection_register_object(
      impl->bus, std::string(kTrayItemPath).c_str(), node->interfaces[0], &kItemVtable, impl.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (impl->item_registration == 0) return unexpected("the tray item could not be exported: " + gerror_text(error, "refused"));

  // A well-known name of the item's own, as hosts expect; taken at once or not at all.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", impl->bus_name.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) return unexpected("the tray item's bus name: " + gerror_text(error, "refused"));
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  if (answer != 1 /* primary owner */) return unexpected("the tray item's bus name " + impl->bus_name + " is taken");

  // Registered now if a watcher runs, and again whenever one appears (a panel restarted).
  impl->watcher_watch = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      nullptr, impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace tolvane::shell
