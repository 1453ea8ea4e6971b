// The setup service's phase as the shell last saw it: none (no trusted gate answer known), the
// done marker (setup finished and the account open), or a phase text (any other phase, such as
// "background"). One form for the shell state, the navigation guards and the status watch.
#pragma once

#include <string>
#include <utility>

namespace vostrel::shell {

struct GatePhase {
  enum class Kind { none, done, text };
  Kind kind = Kind::none;
  std::string text{};
  static GatePhase done() { return {Kind::done, {}}; }
  static GatePhase phase_text(std::string t) { return {Kind::text, std::move(t)}; }
  friend bool operator==(const GatePhase&, const GatePhase&) = default;
};

}  // namespace vostrel::shell
