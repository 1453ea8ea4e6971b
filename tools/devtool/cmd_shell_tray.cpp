// tray-read: a tray of a running program as a panel reads it over the session bus: the indicator
// that exports the given tray id (found among the bus's connections), its title, the file of its
// picture and its exported menu, printed as one JSON object. For the end-to-end test.
#ifdef VOSTREL_DEVTOOL_HAVE_GIO
#include <gio/gio.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "devtool.hpp"

namespace vostrel::devtool {
namespace {

// Finds one tray among the programs on the session bus and prints what it exports as a single JSON
// object. The connections are asked in turn for the Id property at a path built from the wanted
// id, and the first match supplies the title, picture file and menu. Every request goes through
// one blocking call helper that gives null on failure, so a connection without such a tray is
// simply passed over. Replies are reference-counted, and each function releases the ones it
// obtains.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

GVariant* call_sync(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                    const char* method, GVariant* args, const GVariantType* reply_type) {
  // Each call waits at most 3000 ms, so a connection that does not answer delays the search but
  // cannot hang it. No error object is requested: callers see only null. A reply belongs to the
  // caller, while floating args are consumed by the call.
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, reply_type,
                                     G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
}

std::optional<std::string> property(GDBusConnection* bus, const std::string& name, const std::string& path,
                                    const char* member) {
  GVariant* reply = call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, member), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  // Unpacking v yields a new reference, so the value and the reply are both released below.
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Menu is an object path and the other members read here are strings. Another type leaves the
  // result empty; the text is copied before the value is released.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

common::Json menu_entries(GDBusConnection* bus, const std::string& name, const std::string& menu_path) {
  common::Json entries = common::Json::array();
  // Asks for the layout from the root item 0, at unlimited depth (-1), with an empty name list
  // meaning all properties.
  GVariant* reply = call_sync(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
  if (!reply) return entries;
  // The reply is a revision and a layout; the layout is an id, its properties and its children.
  // Hence index 1 here, then 2 for the children and 1 for each child's properties.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children arrive wrapped in variants, so each is unwrapped before its fields are read. Only
    // the root's direct children are listed, not submenus.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* text = nullptr;
    gboolean flag = TRUE;
    common::Json entry = common::Json::object();
    entry["separator"] = g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator";
    entry["label"] = g_variant_lookup(props, "label", "&s", &text) ? std::string(text) : std::string();
    // The menu protocol leaves out properties that have their default value, so a missing enabled
    // or visible means true and a missing label means empty text.
    entry["enabled"] = g_variant_lookup(props, "enabled", "b", &flag) ? static_cast<bool>(flag) : true;
    entry["visible"] = g_variant_lookup(props, "visible", "b", &flag) ? static_cast<bool>(flag) : true;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

int tray_read(const Args& args) {
  const std::string id = option_value(args, "--id");
  if (id.empty()) return usage_error("tray-read");
  const std::string path = "/org/ayatana/NotificationItem/" + id;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    std::fprintf(stderr, "tray-read: no session bus\n");
    return 1;
  }
  GVariant* names = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                              nullptr, G_VARIANT_TYPE("(as)"));
  // Stays 1 unless a tray is found, so a failed name listing and a search without a match end
  // alike.
  int status = 1;
  if (names) {
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      // Only unique names, which start with a colon, are asked: a program that also owns
      // well-known names is not queried twice. This command's own connection is skipped.
      if (name[0] != ':' || std::string(name) == g_dbus_connection_get_unique_name(bus)) continue;
      // An empty optional compares unequal to the id, so a failed property read also moves on to
      // the next name.
      if (property(bus, name, path, "Id") != id) continue;
      common::Json out = common::Json::object();
      out["bus_name"] = name;
      out["title"] = property(bus, name, path, "Title").value_or("");
      out["icon_file"] = property(bus, name, path, "IconName").value_or("");
      // The fallback is / because an empty string is not a valid object path for the call.
      out["menu"] = menu_entries(bus, name, property(bus, name, path, "Menu").value_or("/"));
      std::printf("%s\n", common::write_json_compact(out).c_str());
      status = 0;
      break;
    }
    // The &s format only borrows each name from the reply, so leaving the loop early needs no
    // extra release; the iterator goes before the reply.
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  if (status != 0) std::fprintf(stderr, "tray-read: no tray %s on the session bus\n", id.c_str());
  g_object_unref(bus);
  return status;
}

const Registration reg_tray_read{{"tray-read", "--id TRAY_ID", tray_read}};

}  // namespace
}  // namespace vostrel::devtool
#endif
