// The origin of the shell's own pages: a five-letter scheme with the host "localhost". The Origin
// text a page of this origin sends is 17 characters long.
#pragma once

#include <string_view>

namespace vostrel::common {

inline constexpr std::string_view kOwnScheme = "vostr";
inline constexpr std::string_view kOwnOrigin = "vostr://localhost";
// The same pages as an http host, where a web view cannot use a custom scheme.
inline constexpr std::string_view kOwnHttpHost = "vostr.localhost";
static_assert(kOwnScheme.size() == 5 && kOwnOrigin.size() == 17);

}  // namespace vostrel::common
