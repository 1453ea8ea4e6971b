// The one permission grant: which window and page may call which plugin command. The framework
// asks `decide_command_call` for every command call a page makes; the answer is data, not action.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::context {

inline constexpr std::string_view kBootstrapWindowLabel = "bootstrap";
inline constexpr std::string_view kEventCommands[] = {"plugin:event|emit", "plugin:event|emit_to",
                                                      "plugin:event|listen", "plugin:event|unlisten"};
// The framework's command that reads a streaming channel's data; never refused.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel|fetch";

inline constexpr std::string_view kNotAllowedPrefix = "Command ";
inline constexpr std::string_view kNotAllowedSuffix = " not allowed by ACL";

// Local: pages served on the shell's own origin. Remote: pages whose URL matches a pattern.
struct GrantContext {
  bool local = true;
  std::vector<std::string> remote_url_patterns;
};

struct GrantEntry {
  GrantContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope_id;
};

struct WindowGrant {
  std::map<std::string, std::vector<GrantEntry>> allowed_commands;
  std::map<std::string, std::vector<GrantEntry>> denied_commands;
  std::map<std::string, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  bool has_app_manifest = false;
};

// What the framework knows of one call; the labels and the URL come from the web view that
// delivered it, never from the message itself.
struct CommandCall {
  std::string command;
  std::string window_label;
  std::string webview_label;
  std::string page_url;             // the window's address when the call arrived
  bool carries_run_key = false;     // the bridge's key for a document that was an own page
  bool carries_remote_key = false;  // the bridge's key for any other document
};

enum class CallDecision {
  drop,     // no answer to the page (the framework notes it on standard error)
  refuse,   // answer with `refusal_text`
  proceed,  // hand to the plugin or the application's command handler
};

// A call is local only when it carries the run key (its document was an own page when its scripts
// started) and the window's address when it arrived is on the own origin
// (common::is_own_origin_url); a call with the remote key is always remote, whatever that address
// says, and a call with neither key is dropped. An application command (a name without "plugin:")
// is answered only for a local call; any other, a loopback interface's included, is refused.
// With an application manifest the grant's entries decide it as they decide plugin commands.
// Panics when a pattern is not a well-formed glob (an unclosed "[").
WindowGrant build_window_grant();

CallDecision decide_command_call(const WindowGrant& grant, const CommandCall& call);

// "Command X not allowed by ACL". (The framework writes "Command X not found" and the note for a
// dropped call itself.)
std::string refusal_text(std::string_view command);

// Whole-label glob match ("*", "?", "[...]").
bool glob_matches(std::string_view pattern, std::string_view text);
bool glob_is_valid(std::string_view pattern);

}  // namespace vostrel::context
