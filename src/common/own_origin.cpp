#include "common/own_origin.hpp"

#include "common/ascii.hpp"
#include "common/json.hpp"

namespace vostrel::common {

bool is_own_origin(const Url& url) {
  return url.scheme() == kOwnScheme && equals_ignore_ascii_case(url.hostname, kOwnOriginHost) && url.port.empty() &&
         url.username.empty() && url.password.empty();
}

bool is_own_origin_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && is_own_origin(*parsed);
}

std::string own_document_test_script() {
  const std::string scheme = Json(std::string(kOwnScheme) + ":").dump();
  const std::string host = Json(std::string(kOwnOriginHost)).dump();
  const std::string origin = Json(std::string(kOwnOrigin)).dump();
  // URL's reading of the address is the same as parse_url's for these parts: the scheme and the
  // host in lower case, no port, no user name, no password.
  return "(function () {\n"
         "  var here = new URL(window.location.href);\n"
         "  return here.protocol === " +
         scheme + " && here.hostname.toLowerCase() === " + host +
         " && here.port === \"\" && here.username === \"\" && here.password === \"\" && self.origin === " + origin +
         ";\n"
         "})()";
}

}  // namespace vostrel::common
