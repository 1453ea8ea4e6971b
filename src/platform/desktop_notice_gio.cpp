/*
 * Sends a notice over a D-Bus connection opened for that one notice and closed again afterwards.
 * The text is checked first, then the bus address is worked out, the service is asked whether it
 * reads markup, and the body is escaped if so before the Notify call. Everything runs
 * synchronously on the caller's thread: the two calls may each wait up to 5000 ms, on top of the
 * time taken to connect.
 */
#include "platform/desktop_notice.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/paths.hpp"

namespace vostrel::platform {

namespace {

constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
constexpr std::int32_t kNeverExpires = 0;
constexpr guchar kUrgencyCritical = 2;

// Only for GObject types such as the connection: a GVariant or a GError has its own release
// function, hence the separate boxes below.
template <class T>
struct GFree {
  void operator()(T* p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GFree<GDBusConnection>>;

struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() { g_clear_error(&error); }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// Owns one full reference, as a call's reply is handed out; null stands for a failed call and is
// left alone.
struct VariantBox {
  GVariant* value = nullptr;
  ~VariantBox() {
    if (value) g_variant_unref(value);
  }
};

// The session bus the environment names, else the user's bus socket in the runtime folder.
std::optional<std::string> session_bus_address() {
  // A variable set to the empty string counts as unset and falls through to the runtime folder.
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && *named) return std::string(named);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // Only an existing socket is accepted: with XDG_RUNTIME_DIR at /run/user/1000, the answer is
  // unix:path=/run/user/1000/bus.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

bool reads_body_markup(GDBusConnection* bus) {
  ErrorBox error;
  VariantBox reply{g_dbus_connection_call_sync(bus, kNotificationsName, kNotificationsPath, kNotificationsInterface,
                                               "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               static_cast<int>(kNoticeCallTimeout.count()), nullptr, &error.error)};
  if (!reply.value) return false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply.value, "(as)", &caps);
  bool markup = false;
  // Borrowed from the reply through "&s", so it is not freed and must not be used after the reply
  // is released.
  const char* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  g_variant_iter_free(caps);
  return markup;
}

}  // namespace

std::expected<void, std::string> show_desktop_notice(std::string_view title, std::string_view text) {
  const std::string summary(title);
  std::string body(text);
  // D-Bus strings must be UTF-8. Given an explicit length, the check also refuses embedded zero
  // bytes, so the c_str() calls below pass the whole text.
  if (!g_utf8_validate(summary.data(), static_cast<gssize>(summary.size()), nullptr) ||
      !g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
    return std::unexpected(std::string("the text is not UTF-8"));
  const auto address = session_bus_address();
  if (!address) return std::unexpected(std::string("the session has no message bus"));

  ErrorBox error;
  Connection bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error.error));
  if (!bus) return std::unexpected("the session bus did not answer: " + error.text());

  if (reads_body_markup(bus.get())) {
    std::unique_ptr<gchar, decltype(&g_free)> escaped(
        g_markup_escape_text(body.data(), static_cast<gssize>(body.size())), g_free);
    body = escaped.get();
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyCritical));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppIdentifier));
  const gchar* const no_actions[] = {nullptr};
  // The title goes in twice, as application name and as summary, with kAppIdentifier in the icon's
  // place. The 0u asks for a new notification rather than replacing an earlier one. This call also
  // consumes the hints builder.
  GVariant* args = g_variant_new("(susss^asa{sv}i)", summary.c_str(), 0u, kAppIdentifier, summary.c_str(), body.c_str(),
                                 no_actions, &hints, kNeverExpires);
  // The call takes over the floating reference of args, so nothing here releases it.
  VariantBox reply{g_dbus_connection_call_sync(
      bus.get(), kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kNoticeCallTimeout.count()), nullptr, &error.error)};
  const bool shown = reply.value != nullptr;
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!shown) return std::unexpected("the notification service did not take the notice: " + error.text());
  return {};
}

}  // namespace vostrel::platform
