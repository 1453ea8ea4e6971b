#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "common/io.hpp"
#include "platform/login_bus.hpp"
#include "platform/polkit_bus.hpp"

namespace vostrel::platform {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
// Where the probe for the session's agent says it would listen; nothing is ever exported there.
constexpr const char* kProbeAgentPath = "/com/vostrox/shell/ConsentProbe";
constexpr std::uint32_t kAllowUserInteraction = 1;
constexpr int kCancelCallMs = 5000;

struct ErrorText {
  std::string name;     // the D-Bus error name, when the error came from the peer
  std::string message;  // without the name
};

ErrorText read_error(GError* error) {
  ErrorText text;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    text.name = remote;
    g_free(remote);
  }
  g_dbus_error_strip_remote_error(error);
  text.message = error->message ? error->message : "";
  return text;
}

PolkitFailure failure_of(GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return PolkitFailure::cancelled;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return PolkitFailure::no_bus;
  const ErrorText text = read_error(error);
  if (text.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      text.name == "org.freedesktop.DBus.Error.NameHasNoOwner")
    return PolkitFailure::no_polkit;
  if (text.name == "org.freedesktop.PolicyKit1.Error.Cancelled") return PolkitFailure::cancelled;
  if (text.name == "org.freedesktop.PolicyKit1.Error.Failed" &&
      text.message.find("is not registered") != std::string::npos)
    return PolkitFailure::unknown_action;
  return PolkitFailure::failed;
}

// A private connection, closed and released with the object.
class Connection {
 public:
  explicit Connection(GDBusConnection* connection) : connection_(connection) {}
  Connection(Connection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (!connection_) return;
    (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  GDBusConnection* get() const { return connection_; }

 private:
  GDBusConnection* connection_;
};

std::optional<Connection> connect_bus(const std::string& address) {
  GError* error = nullptr;
  std::string where = address;
  if (where.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system) {
      g_clear_error(&error);
      return std::nullopt;
    }
    where = system;
    g_free(system);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    g_clear_error(&error);
    return std::nullopt;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

// The owner and the start time (in clock ticks since boot) of a process, as polkit names one.
struct ProcessIdentity {
  std::uint32_t uid = 0;
  std::uint64_t start_time = 0;
};

std::optional<ProcessIdentity> process_identity(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  auto stat_text = common::read_file(folder + "/stat", 4096);
  if (!stat_text) return std::nullopt;
  // The fields after the command name, which ends at the last ')': the start time is the 22nd
  // field of the line, the 20th after the name.
  const auto close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat_text->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && (fields >> field); ++i) {
  }
  if (field.empty()) return std::nullopt;
  try {
    return ProcessIdentity{static_cast<std::uint32_t>(info.st_uid), std::stoull(field)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The subject of a check: the asking connection itself (polkit learns the process from the bus,
// so no process id can be reused under it), or a given process.
GVariant* subject_of(GDBusConnection* connection, int pid) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  const char* kind = "system-bus-name";
  if (pid == 0) {
    const gchar* name = g_dbus_connection_get_unique_name(connection);
    g_variant_builder_add(&details, "{sv}", "name", g_variant_new_string(name ? name : ""));
  } else {
    kind = "unix-process";
    const auto identity = process_identity(pid);
    g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(static_cast<std::uint32_t>(pid)));
    g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(identity ? identity->start_time : 0));
    if (identity)
      g_variant_builder_add(&details, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(identity->uid)));
  }
  return g_variant_new("(s@a{sv})", kind, g_variant_builder_end(&details));
}

std::expected<PolkitAnswer, PolkitFailure> check_authorization(GDBusConnection* connection, int pid,
                                                               const std::string& action, std::uint32_t flags,
                                                               const std::string& cancellation_id, int timeout_ms,
                                                               GCancellable* cancellable) {
  GVariantBuilder no_details;
  g_variant_builder_init(&no_details, G_VARIANT_TYPE("a{ss}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kPolkitName, kAuthorityPath, kAuthority, "CheckAuthorization",
      g_variant_new("(@(sa{sv})s@a{ss}us)", subject_of(connection, pid), action.c_str(),
                    g_variant_builder_end(&no_details), flags, cancellation_id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, &error);
  if (!reply) {
    const PolkitFailure failure = failure_of(error);
    g_clear_error(&error);
    return std::unexpected(failure);
  }
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
  g_variant_unref(reply);
  return PolkitAnswer{authorized != FALSE, challenge != FALSE};
}

// A call that answers one value or fails: the reply, or none (the error is dropped).
GVariant* call_or_none(GDBusConnection* connection, const char* name, const char* path, const char* interface,
                       const char* method, GVariant* parameters, const char* reply_type, ErrorText* error_text) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    if (error_text) *error_text = read_error(error);
    g_clear_error(&error);
  }
  return reply;
}

std::optional<std::string> login_session_id(GDBusConnection* connection, int pid) {
  GVariant* found = call_or_none(connection, kLoginName, kLoginPath, kLoginManager, "GetSessionByPID",
                                 g_variant_new("(u)", static_cast<std::uint32_t>(pid)), "(o)", nullptr);
  if (!found) return std::nullopt;
  const char* path = nullptr;
  g_variant_get(found, "(&o)", &path);
  const std::string session_path = path ? path : "";
  g_variant_unref(found);
  GVariant* property = call_or_none(connection, kLoginName, session_path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", kLoginSession, "Id"), "(v)", nullptr);
  if (!property) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(property, "(v)", &value);
  std::string id;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) id = g_variant_get_string(value, nullptr);
  if (value) g_variant_unref(value);
  g_variant_unref(property);
  if (id.empty()) return std::nullopt;
  return id;
}

GVariant* session_subject(const std::string& session_id) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "session-id", g_variant_new_string(session_id.c_str()));
  return g_variant_new("(s@a{sv})", "unix-session", g_variant_builder_end(&details));
}

class BusCall final : public PolkitCall {
 public:
  BusCall(Connection connection, int pid, std::string action, std::string cancellation_id)
      : connection_(std::move(connection)),
        pid_(pid),
        action_(std::move(action)),
        cancellation_id_(std::move(cancellation_id)),
        cancellable_(g_cancellable_new()) {}
  ~BusCall() override { g_object_unref(cancellable_); }

  std::expected<PolkitAnswer, PolkitFailure> wait() override {
    // No time limit here: the one who waits gives the prompt up with cancel().
    return check_authorization(connection_.get(), pid_, action_, kAllowUserInteraction, cancellation_id_, G_MAXINT,
                               cancellable_);
  }

  void cancel() override {
    // polkit takes its prompt down for a cancel from the connection that asked; the local cancel
    // ends the wait even when polkit does not answer.
    GVariant* reply =
        call_or_none(connection_.get(), kPolkitName, kAuthorityPath, kAuthority, "CancelCheckAuthorization",
                     g_variant_new("(s)", cancellation_id_.c_str()), "()", nullptr);
    if (reply) g_variant_unref(reply);
    g_cancellable_cancel(cancellable_);
  }

 private:
  Connection connection_;
  int pid_;
  std::string action_;
  std::string cancellation_id_;
  GCancellable* cancellable_;
};

class BusPeer final : public PolkitPeer {
 public:
  explicit BusPeer(PolkitBusOptions options) : options_(std::move(options)) {}

  std::expected<PolkitAnswer, PolkitFailure> check_quietly() override {
    auto connection = connect_bus(options_.bus_address);
    if (!connection) return std::unexpected(PolkitFailure::no_bus);
    return check_authorization(connection->get(), options_.subject_pid, options_.action_id, 0, "", -1, nullptr);
  }

  // polkit has no question for whether an agent serves a session, but it refuses a second agent
  // for a session that has one. So the probe registers an agent that never answers and withdraws
  // it at once when polkit took it (the connection's end withdraws it in any case). Taken, there
  // was no agent: a prompt in that moment would have found none either.
  SessionAgent session_agent() override {
    auto connection = connect_bus(options_.bus_address);
    if (!connection) return SessionAgent::unknown;
    const int pid = options_.subject_pid != 0 ? options_.subject_pid : static_cast<int>(::getpid());
    const auto session = login_session_id(connection->get(), pid);
    if (!session) return SessionAgent::no_session;
    ErrorText refused;
    GVariant* registered =
        call_or_none(connection->get(), kPolkitName, kAuthorityPath, kAuthority, "RegisterAuthenticationAgent",
                     g_variant_new("(@(sa{sv})ss)", session_subject(*session), "C", kProbeAgentPath), "()", &refused);
    if (registered) {
      g_variant_unref(registered);
      GVariant* withdrawn =
          call_or_none(connection->get(), kPolkitName, kAuthorityPath, kAuthority, "UnregisterAuthenticationAgent",
                       g_variant_new("(@(sa{sv})s)", session_subject(*session), kProbeAgentPath), "()", nullptr);
      if (withdrawn) g_variant_unref(withdrawn);
      return SessionAgent::absent;
    }
    if (refused.message.find("already exists") != std::string::npos) return SessionAgent::present;
    if (refused.message.find("Cannot determine session") != std::string::npos) return SessionAgent::no_session;
    return SessionAgent::unknown;
  }

  std::expected<std::unique_ptr<PolkitCall>, PolkitFailure> start_prompting_check() override {
    auto connection = connect_bus(options_.bus_address);
    if (!connection) return std::unexpected(PolkitFailure::no_bus);
    std::string cancellation_id =
        "vostrel-unlock-" + std::to_string(::getpid()) + "-" + std::to_string(next_call_.fetch_add(1) + 1);
    return std::make_unique<BusCall>(std::move(*connection), options_.subject_pid, options_.action_id,
                                     std::move(cancellation_id));
  }

 private:
  PolkitBusOptions options_;
  std::atomic<std::uint64_t> next_call_{0};
};

}  // namespace

std::shared_ptr<PolkitPeer> make_polkit_bus_peer(PolkitBusOptions options) {
  return std::make_shared<BusPeer>(std::move(options));
}

}  // namespace vostrel::platform
