// Command calls from pages: reading the bridge's message, the permission decision, routing to a
// plugin or the application, and the built-in event and resource commands.
#include <cstdio>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/app/app_core.hpp"

namespace vostrel::platform::app {

namespace {

// Far above any page command's arguments; a bigger message is dropped unread.
constexpr std::size_t kMessageCap = 16u << 20;
// A full command such as "plugin:event|listen" starts with this; route_command splits it at the
// first '|' after the prefix.
constexpr std::string_view kPluginPrefix = "plugin:";

// Builds {"ok":true,"value":..} or {"ok":false,"error":..}. The dump escapes everything outside
// ASCII and replaces invalid UTF-8, so a handler's odd bytes cannot make it throw.
std::string reply_text(bool ok, const Json& value_or_error) {
  Json reply = Json::object();
  reply["ok"] = ok;
  reply[ok ? "value" : "error"] = value_or_error;
  return reply.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Accepts 1 to 256 bytes from a fixed ASCII set. The check goes byte by byte, so any non-ASCII
// character fails on its first byte.
bool valid_event_name(const Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives none for a missing key, a negative number, a fraction or a string. The value is read as 64
// bits first: 4294967295 passes, while 4294967296 is refused instead of wrapping to 0.
std::optional<std::uint32_t> read_u32(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// An event sent without a payload carries null, the same as one whose payload is null.
Json optional_payload(const Json& args) {
  auto it = args.find("payload");
  return it == args.end() ? Json(nullptr) : *it;
}

}  // namespace

void AppCore::ipc_message(const std::string& label, const std::string& page_url, std::string message, IpcReply reply) {
  handle_ipc(label, page_url, std::move(message), std::move(reply));
}

// Checks run from cheap to costly, and the size cap comes before parsing. A call that is
// unreadable or dropped gets the empty reply; from the refuse verdict onwards the page gets a JSON
// reply it can tell apart by "ok".
void AppCore::handle_ipc(const std::string& label, const std::string& page_url, std::string message, IpcReply reply) {
  if (!windows.contains(label) || message.size() > kMessageCap) {
    reply("");
    return;
  }
  auto parsed = common::read_json_strict(message);
  if (!parsed || !parsed->is_object()) {
    reply("");
    return;
  }
  const Json& call = *parsed;
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    reply("");
    return;
  }
  // A missing or non-string key is not an error here: both flags stay false and the permission
  // decision below deals with it.
  auto key = call.find("key");
  const bool keyed = key != call.end() && key->is_string();
  const bool carries_run_key = keyed && common::constant_time_equal(key->get_ref<const std::string&>(), run_key);
  const bool carries_remote_key = keyed && common::constant_time_equal(key->get_ref<const std::string&>(), remote_key);

  // The labels and the address are the delivering web view's; the message only names the command.
  CommandCaller caller{.command = cmd->get<std::string>(),
                       .window_label = label,
                       .webview_label = label,
                       .page_url = page_url,
                       .carries_run_key = carries_run_key,
                       .carries_remote_key = carries_remote_key};
  // With no permission_check installed, a call carrying neither key is dropped, and one carrying
  // either key goes by the verdict of a default-built answer.
  PermissionAnswer answer;
  if (permission_check) {
    answer = permission_check(caller);
  } else if (!carries_run_key && !carries_remote_key) {
    answer.verdict = CommandVerdict::drop;
  }
  if (answer.verdict == CommandVerdict::drop) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kDroppedCallNote.size()), kDroppedCallNote.data());
    reply("");
    return;
  }
  if (answer.verdict == CommandVerdict::refuse) {
    reply(reply_text(false, Json(answer.refusal_text)));
    return;
  }

  // The answer may come from any thread; the page hears it on the loop thread.
  std::weak_ptr<AppCore> weak = weak_from_this();
  // The responder and the task it may post share one reply object, so the posted task can still
  // call it after the responder is gone.
  auto shared_reply = std::make_shared<IpcReply>(std::move(reply));
  Responder responder([weak, shared_reply](bool ok, Json value) {
    auto text = reply_text(ok, value);
    // The responder may outlive the application, so it holds only a weak reference. Once the core
    // is gone the answer is discarded; otherwise the lock keeps the core alive while its backend
    // is used.
    auto c = weak.lock();
    if (!c) return;
    if (c->backend->on_loop_thread()) {
      (*shared_reply)(text);
      return;
    }
    c->backend->post([shared_reply, text = std::move(text)] { (*shared_reply)(text); });
  });

  Invoke invoke{.command = caller.command,
                .full_command = caller.command,
                .args = Json::object(),
                .window_label = label,
                .webview_label = label,
                .page_url = page_url,
                .responder = std::move(responder)};
  // Handlers read arguments by key: anything but an object is refused here, once for all.
  auto args = call.find("args");
  // Absent and null args both leave the empty object set above, so a command without arguments
  // needs no special case in handlers.
  if (args != call.end() && !args->is_null()) {
    if (!args->is_object()) return invoke.responder.reject(invalid_argument_text(invoke.full_command, "args"));
    invoke.args = *args;
  }
  route_command(invoke);
}

// Settles who answers: a built-in, a plugin or the application's handler. A handler that returns
// true has taken the call and owes the answer; false leads to the not-found rejection here.
void AppCore::route_command(Invoke& invoke) {
  App app = handle();
  const std::string full = invoke.full_command;
  if (full.starts_with(kPluginPrefix)) {
    auto bar = full.find('|', kPluginPrefix.size());
    if (bar == std::string::npos) {
      invoke.responder.reject(command_not_found_text(full));
      return;
    }
    // For "plugin:event|listen" the prefix is 7 long and the bar is at 12, so the name is the 5
    // characters "event" and the command becomes "listen". full_command keeps the whole text for
    // error messages.
    std::string plugin_name = full.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    invoke.command = full.substr(bar + 1);
    // The built-in names are tested before the plugin list, so a plugin registered as "event" or
    // "resources" gets no commands through here.
    if (plugin_name == "event") return builtin_event_command(invoke);
    if (plugin_name == "resources") return builtin_resources_command(invoke);
    // The first plugin with this name and a command handler decides. If it declines, the loop
    // stops, and a later plugin of the same name is not asked.
    for (auto& plugin : plugins) {
      if (plugin.name != plugin_name || !plugin.on_command) continue;
      if (plugin.on_command(app, invoke)) return;
      break;
    }
    invoke.responder.reject(command_not_found_text(full));
    return;
  }
  if (invoke_handler && invoke_handler(app, invoke)) return;
  invoke.responder.reject(command_not_found_text(full));
}

void AppCore::builtin_event_command(Invoke& invoke) {
  const Json& args = invoke.args;
  const std::string& name = invoke.command;
  // Listeners are stored in the calling window's own entry, so a page can add or remove only its
  // own. A window that has gone has its call rejected, even for emit.
  auto window = windows.find(invoke.webview_label);
  if (window == windows.end()) {
    invoke.responder.reject(command_not_found_text(invoke.full_command));
    return;
  }
  if (name == "listen") {
    // The contains test must come first: indexing a const Json object with a missing key is
    // undefined. The same order is kept in the branches below.
    if (!args.is_object() || !args.contains("event") || !valid_event_name(args["event"]))
      return invoke.responder.reject(invalid_argument_text(invoke.full_command, "event"));
    auto handler_id = read_u32(args, "handler");
    if (!handler_id) return invoke.responder.reject(invalid_argument_text(invoke.full_command, "handler"));
    // Ids come from one counter for all windows. The page gets this id back and passes it as
    // "eventId" to unlisten; "handler" is the page's own number and is only stored.
    std::uint32_t id = next_listener_id++;
    window->second.listeners[id] = Listener{.event = args["event"].get<std::string>(), .handler = *handler_id};
    return invoke.responder.resolve(Json(id));
  }
  if (name == "unlisten") {
    if (!args.is_object() || !args.contains("event") || !valid_event_name(args["event"]))
      return invoke.responder.reject(invalid_argument_text(invoke.full_command, "event"));
    auto listener_id = read_u32(args, "eventId");
    if (!listener_id) return invoke.responder.reject(invalid_argument_text(invoke.full_command, "eventId"));
    auto& listeners = window->second.listeners;
    auto it = listeners.find(*listener_id);
    // Both id and event name must match before anything is erased. An unknown id or another
    // event's id still resolves with null, so repeating an unlisten does no harm.
    if (it != listeners.end() && it->second.event == args["event"].get_ref<const std::string&>()) listeners.erase(it);
    return invoke.responder.resolve(Json(nullptr));
  }
  if (name == "emit") {
    if (!args.is_object() || !args.contains("event") || !valid_event_name(args["event"]))
      return invoke.responder.reject(invalid_argument_text(invoke.full_command, "event"));
    // The labels are copied first, so a window added or removed during delivery cannot invalidate
    // the iteration.
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows) labels.push_back(label);
    auto payload = optional_payload(args);
    for (const auto& label : labels) emit_to_window(label, args["event"].get<std::string>(), payload);
    return invoke.responder.resolve(Json(nullptr));
  }
  if (name == "emit_to") {
    if (!args.is_object() || !args.contains("event") || !valid_event_name(args["event"]))
      return invoke.responder.reject(invalid_argument_text(invoke.full_command, "event"));
    // The target is either a plain label, "main", or an object such as {"label":"main"}; other
    // fields of the object are ignored.
    auto target = args.find("target");
    std::string label;
    if (target != args.end() && target->is_string()) {
      label = target->get<std::string>();
    } else if (target != args.end() && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      return invoke.responder.reject(invalid_argument_text(invoke.full_command, "target"));
    }
    emit_to_window(label, args["event"].get<std::string>(), optional_payload(args));
    return invoke.responder.resolve(Json(nullptr));
  }
  invoke.responder.reject(command_not_found_text(invoke.full_command));
}

// Closes a resource by id in the calling web view's own table, so an id held by another window is
// not looked up.
void AppCore::builtin_resources_command(Invoke& invoke) {
  if (invoke.command != "close") return invoke.responder.reject(command_not_found_text(invoke.full_command));
  auto rid = read_u32(invoke.args, "rid");
  if (!rid) return invoke.responder.reject(invalid_argument_text(invoke.full_command, "rid"));
  std::shared_ptr<ResourceTable> table;
  {
    // The lock covers only the map lookup. The shared pointer keeps the table alive afterwards, so
    // remove runs without holding resources_mutex.
    std::lock_guard lock(resources_mutex);
    auto it = resources.find(invoke.webview_label);
    if (it != resources.end()) table = it->second;
  }
  // A web view without a table and an id the table cannot remove give the same error.
  if (!table || !table->remove(*rid)) return invoke.responder.reject(std::string(kUnknownResourceId));
  invoke.responder.resolve(Json(nullptr));
}

}  // namespace vostrel::platform::app
