// The origin of the shell's own pages: a five-letter scheme with the host "localhost", and the one
// test every part of the program asks when it decides whether an address is on that origin. The
// Origin text a page of this origin sends is 17 characters long.
#pragma once

#include <string_view>

#include "common/url.hpp"

namespace vostrel::common {

inline constexpr std::string_view kOwnScheme = "vostr";
inline constexpr std::string_view kOwnOriginHost = "localhost";
inline constexpr std::string_view kOwnOrigin = "vostr://localhost";
// The host name under which the devtool's page server serves the pages to a browser during page
// development. It is not the shell's origin: the web view resolves every "*.localhost" name to the
// loopback address, so any local server on any port answers to it.
inline constexpr std::string_view kDevPagesHost = "vostr.localhost";
static_assert(kOwnScheme.size() == 5 && kOwnOrigin.size() == 17);

// True exactly for the own scheme with the host "localhost" (letter case aside), no port, no user
// name and no password. The http and https forms of any host, "vostr.localhost" included, are not
// the own origin.
bool is_own_origin(const Url& url);
// The same for an address text; false when it does not parse.
bool is_own_origin_url(std::string_view url);

}  // namespace vostrel::common
