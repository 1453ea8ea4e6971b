// The origin of the shell's own pages: a five-letter scheme with the host "localhost", and the one
// test every part of the program asks when it decides whether an address is on that origin. The
// Origin text a page of this origin sends is 17 characters long.
#pragma once

#include <string>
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

// The same test as a script expression for the document it runs in: true exactly when the
// document's address passes `is_own_origin` and the document's own origin (`self.origin`) is
// `kOwnOrigin`. The second half keeps out documents shown under an own address without being an
// own page: the web view's error page and sandboxed documents have the origin "null"; about:blank,
// srcdoc, data: and blob: documents fail the first half. Meant for initialization scripts at
// document start, before any script of the page could change a global the test reads.
std::string own_document_test_script();

}  // namespace vostrel::common
