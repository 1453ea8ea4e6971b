#include "common/own_origin.hpp"

#include "common/ascii.hpp"

namespace vostrel::common {

bool is_own_origin(const Url& url) {
  return url.scheme() == kOwnScheme && equals_ignore_ascii_case(url.hostname, kOwnOriginHost) && url.port.empty() &&
         url.username.empty() && url.password.empty();
}

bool is_own_origin_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && is_own_origin(*parsed);
}

}  // namespace vostrel::common
