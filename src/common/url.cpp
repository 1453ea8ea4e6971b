#include "common/url.hpp"

namespace vostrel::common {
// TODO(unbuilt): the URL reader.
std::expected<Url, std::string> parse_url(std::string_view, const Url*) { return std::unexpected(std::string("Invalid URL")); }
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view) { return {}; }
std::string percent_decode(std::string_view text) { return std::string(text); }
std::string Url::scheme() const { return protocol.empty() ? "" : protocol.substr(0, protocol.size() - 1); }
std::string Url::host() const { return port.empty() ? hostname : hostname + ":" + port; }
std::optional<std::uint16_t> Url::port_or_default() const { return std::nullopt; }
std::string Url::origin() const { return "null"; }
std::string Url::query() const { return search.empty() ? "" : search.substr(1); }
std::string Url::fragment() const { return hash.empty() ? "" : hash.substr(1); }
}  // namespace vostrel::common
