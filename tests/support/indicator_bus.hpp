// For tests on the gtk backend: the tray as a panel reads it over the session bus, from this very
// process (its own bus name). The calls are asynchronous and the loop runs until they are answered,
// since the indicator answers on the same loop. Header-only: only the gtk tests include it.
#pragma once

#include <gio/gio.h>

#include <string>

#include "support/gtk_loop.hpp"

namespace vostrel::test {

inline std::string indicator_item_path(const std::string& tray_id) {
  std::string id = tray_id;
  for (char& c : id)
    if (c == '-') c = '_';
  return "/org/ayatana/NotificationItem/" + id;
}

// The answer of one call; owns its value.
struct BusReply {
  bool done = false;
  GVariant* value = nullptr;
  std::string error;
  BusReply() = default;
  BusReply(const BusReply&) = delete;
  BusReply& operator=(const BusReply&) = delete;
  ~BusReply() {
    if (value) g_variant_unref(value);
  }
};

// Calls a method on this process's own bus name and runs the loop until the answer (5 s at most).
inline void own_bus_call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                         GVariant* args, BusReply& reply, const GVariantType* reply_type = nullptr) {
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), path.c_str(), interface, method, args, reply_type,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<BusReply*>(data);
        GError* error = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!r->value) r->error = error ? error->message : "call failed";
        g_clear_error(&error);
        r->done = true;
      },
      &reply);
  wait_for([&] { return reply.done; });
  if (!reply.done) reply.error = "no answer";
}

// A text property (string or object path) of the indicator item at `path`; "<error>" when the call
// failed, "" for a property of another type.
inline std::string indicator_property(GDBusConnection* bus, const std::string& path, const char* name) {
  BusReply reply;
  own_bus_call(bus, path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), reply, G_VARIANT_TYPE("(v)"));
  if (!reply.value) return "<" + reply.error + ">";
  GVariant* boxed = nullptr;
  g_variant_get(reply.value, "(v)", &boxed);
  std::string text;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  return text;
}

}  // namespace vostrel::test
