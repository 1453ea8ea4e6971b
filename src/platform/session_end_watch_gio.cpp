/*
 * Runs a GLib main loop on a detached thread and turns two login manager signals into the
 * shutting-down flag. start_session_end_watch creates the thread and waits on a promise; run_watch
 * subscribes, fulfils the promise and then stays in the loop, which calls the two handlers. Both
 * check the type of a signal's parameters before unpacking them and report through note. They hold
 * the Watch as a raw pointer, which is why it is never freed.
 */
#include "platform/session_end_watch.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "common/thread.hpp"
#include "platform/login_bus.hpp"
#include "platform/shutdown.hpp"

namespace vostrel::platform {

namespace {

// Bounds each synchronous call by itself: with a silent login manager and bus, GetSession and
// GetId can together hold the starter for 4 seconds.
constexpr int kCallTimeoutMs = 2000;

struct Watch {
  std::function<void(bool)> on_change;
};

// The flag is stored first, so a callback that asks system_shutting_down() gets the new value. The
// callback runs on the watch thread.
void note(Watch* watch, bool shutting_down) {
  note_system_shutting_down(shutting_down);
  if (watch->on_change) watch->on_change(shutting_down);
}

void on_prepare_for_shutdown(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                             gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  // False: a shutdown that was announced has been called off.
  note(static_cast<Watch*>(data), starting != FALSE);
}

// Only the state "closing" has an effect, and it only sets the flag; other property changes pass
// unnoticed.
void on_session_properties(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  // "&s" borrows the text from `parameters`, while "@a{sv}" hands out a reference that must be
  // released below. The third value is skipped.
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  if (changed && interface && std::string(interface) == kLoginSession) {
    const char* state = nullptr;
    if (g_variant_lookup(changed, "State", "&s", &state) && state && std::string(state) == "closing")
      note(static_cast<Watch*>(data), true);
  }
  if (changed) g_variant_unref(changed);
}

// The object path of this login session, when the login manager knows it.
std::string session_path(GDBusConnection* bus) {
  const char* id = std::getenv("XDG_SESSION_ID");
  // Without a session id the result is an empty path, and run_watch then follows the shutdown
  // signal alone.
  if (!id || !*id) return {};
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kLoginName, kLoginPath, kLoginManager, "GetSession", g_variant_new("(s)", id),
                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return {};
  }
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The path is borrowed from the reply, so it is copied before the reply is released.
  std::string out = path ? path : "";
  g_variant_unref(reply);
  return out;
}

void run_watch(Watch* watch, const std::shared_ptr<std::promise<void>>& subscribed) {
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing,
  // so this must precede the subscriptions; otherwise the loop below would not receive them.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    // The starter is waiting on this promise, so the early way out has to fulfil it too.
    subscribed->set_value();
    return;  // no system bus: nothing announces the end
  }
  g_dbus_connection_signal_subscribe(bus, kLoginName, kLoginManager, "PrepareForShutdown", kLoginPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, watch, nullptr);
  if (std::string path = session_path(bus); !path.empty()) {
    g_dbus_connection_signal_subscribe(bus, kLoginName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       path.c_str(), kLoginSession, G_DBUS_SIGNAL_FLAGS_NONE, on_session_properties,
                                       watch, nullptr);
  }
  // A round trip to the bus: the match rules are in place before the caller goes on.
  GVariant* ping =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (ping) g_variant_unref(ping);
  subscribed->set_value();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);  // for the life of the process
}

}  // namespace

void start_session_end_watch(std::function<void(bool)> on_change) {
  static std::once_flag once;
  // Later calls do nothing and their on_change is dropped; a call made during the first one blocks
  // until that one is finished.
  std::call_once(once, [&] {
    auto* watch = new Watch{std::move(on_change)};  // lives as long as the process
    // Shared, because the starter may wake and return while the thread is still inside
    // set_value().
    auto subscribed = std::make_shared<std::promise<void>>();
    auto done = subscribed->get_future();
    auto thread = common::spawn_thread("session-end", 0, [watch, subscribed] { run_watch(watch, subscribed); });
    // No thread means nobody to fulfil the promise, so waiting here would never end.
    if (!thread) return;
    thread->detach();
    done.wait();
  });
}

}  // namespace vostrel::platform
