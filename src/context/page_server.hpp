// Serving the page store on the shell's own origin: one request in, one answer out. The
// framework's page server (and `vostrel-devtool serve-pages`) calls `serve_page_request` and
// writes the answer as it stands; nothing here touches a socket or a web view.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_store.hpp"

namespace vostrel::context {

inline constexpr std::string_view kPageNotFoundBody = "page not found";
inline constexpr std::string_view kFrameAncestors = "frame-ancestors";

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // includes Content-Type
  std::string body;
  std::string served_path;  // the path that found the file ("" when none did)

  // The value of a header by name (ASCII case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// The path part of a request URL or path: cut at the first "?" or "#", the origin dropped, one
// trailing "/" removed, percent escapes decoded (invalid UTF-8 replaced by U+FFFD), one leading "/"
// removed; empty becomes "index.html".
std::string request_path(std::string_view url);

// Serves one request. `url` may be the whole URL or only its path; `requesting_origin` is the
// origin of the window that asked, returned in Access-Control-Allow-Origin. An HTML answer's
// policy always forbids framing (`forbid_framing`): no other document may frame an own page.
PageResponse serve_page_request(const AssetStore& store, const AppConfig& config, std::string_view url,
                                std::string_view requesting_origin);

// The content type of a stored file: its leading bytes when they show a known binary format
// (never for ".svg"), else the extension; unknown extensions are "text/html".
std::string content_type_for(std::string_view path, std::string_view content);

// The policy with "frame-ancestors 'none'" added, unless it has a frame-ancestors directive. The
// directive holds only in a header (a page's meta policy ignores it), so the page server adds it.
std::string forbid_framing(std::string policy);

// Replaces every placeholder in the page with a fresh nonce and returns the policy extended by
// those nonces and the page's hashes. `page` is changed in place.
std::string extend_policy(std::string_view policy, std::string& page, const std::vector<std::string>& script_hashes);

}  // namespace vostrel::context
