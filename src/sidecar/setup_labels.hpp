// The three fixed texts that open every digested message of the signed loopback protocol. The
// runtime's setup service and the wizard page use the same values; a change here is a change of
// the protocol's version and must be made in all three places at once.
#pragma once

#include <string_view>

namespace vostrel::sidecar {

// Opens the digest of every request the shell or the wizard page sends.
inline constexpr std::string_view request_label = "vostrel-wizard-req-v1";
// Opens the digest the setup service puts on each answer.
inline constexpr std::string_view answer_label = "vostrel-wizard-ans-v2";
// Opens the proof that the OS consent check ran in this shell.
inline constexpr std::string_view quick_unlock_label = "vostrel-quick-unlock-v1";

static_assert(request_label.size() == 21 && answer_label.size() == 21 && quick_unlock_label.size() == 23);

}  // namespace vostrel::sidecar
