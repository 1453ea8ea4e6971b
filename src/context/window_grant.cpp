/*
 * Sorts a page's command call into drop, refuse or proceed. One flag, whether the call is local,
 * is worked out first and then steers both the short answer for application commands and the
 * matching of grant entries. Denied entries are read before allowed ones, and what no entry allows
 * is refused, apart from the channel fetch. Labels and remote URLs go through the same glob
 * matching.
 */
#include "context/window_grant.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "common/own_origin.hpp"
#include "common/panic.hpp"

namespace vostrel::context {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool context_matches(const GrantContext& context, bool local, std::string_view url) {
  // A local context disregards its URL patterns; a remote one without patterns matches nothing.
  if (context.local) return local;
  return std::any_of(context.remote_url_patterns.begin(), context.remote_url_patterns.end(),
                     [&](const std::string& pattern) { return glob_matches(pattern, url); });
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_matches(pattern, label); });
}

}  // namespace

bool glob_is_valid(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      // A "]" directly after the opening bracket or its negation is a member of the set, so "[]"
      // is unclosed while "[]a]" is well formed.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j == pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // fnmatch works on C strings: a NUL inside either text would cut it short, so such texts never match.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  std::string p(pattern), t(text);
  return ::fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

WindowGrant build_window_grant() {
  WindowGrant grant;
  for (auto command : kEventCommands) {
    // Webview patterns stay empty, so only the window label can open an event command.
    GrantEntry entry;
    entry.context.local = true;
    entry.window_patterns.emplace_back(kBootstrapWindowLabel);
    for (const auto& pattern : entry.window_patterns)
      if (!glob_is_valid(pattern)) common::panic("a window pattern of the grant does not compile");
    grant.allowed_commands[std::string(command)].push_back(std::move(entry));
  }
  grant.has_app_manifest = false;
  return grant;
}

CallDecision decide_command_call(const WindowGrant& grant, const CommandCall& call) {
  if (!call.carries_run_key && !call.carries_remote_key) return CallDecision::drop;
  const bool plugin_command = call.command.starts_with(kPluginPrefix);
  // The document's own word first; the window's address is the second check, never the only one.
  const bool local = call.carries_run_key && common::is_own_origin_url(call.page_url);
  if (!plugin_command && !grant.has_app_manifest) return local ? CallDecision::proceed : CallDecision::refuse;
  // Stands after the key check, so a call without a key is still dropped, but ahead of the denied
  // entries, so none of them can refuse it.
  if (call.command == kChannelFetchCommand) return CallDecision::proceed;

  if (auto denied = grant.denied_commands.find(call.command); denied != grant.denied_commands.end()) {
    // A denied entry counts by its context alone; its window and webview patterns are not
    // consulted.
    for (const GrantEntry& entry : denied->second)
      if (context_matches(entry.context, local, call.page_url)) return CallDecision::refuse;
  }
  if (auto allowed = grant.allowed_commands.find(call.command); allowed != grant.allowed_commands.end()) {
    for (const GrantEntry& entry : allowed->second) {
      if (!context_matches(entry.context, local, call.page_url)) continue;
      // Either label is enough. An entry with both lists empty allows nothing.
      if (any_glob(entry.window_patterns, call.window_label) || any_glob(entry.webview_patterns, call.webview_label))
        return CallDecision::proceed;
    }
  }
  return CallDecision::refuse;
}

std::string refusal_text(std::string_view command) {
  std::string out(kNotAllowedPrefix);
  out += command;
  out += kNotAllowedSuffix;
  return out;
}

}  // namespace vostrel::context
