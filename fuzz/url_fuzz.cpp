// The URL reader and the query-pair splitter over arbitrary bytes. Beyond not faulting: what the
// reader accepts is valid UTF-8 and reads back as itself, relative or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/percent_decode.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace {

using vostrel::common::Url;

void check(const Url& url) {
  const std::string_view parts[] = {url.href, url.protocol, url.username, url.password, url.hostname,
                                    url.port, url.pathname, url.search,   url.hash};
  for (auto part : parts) {
    if (!vostrel::common::is_valid_utf8(part)) std::abort();
  }
  auto again = vostrel::common::parse_url(url.href);
  if (!again || again->href != url.href) std::abort();
  (void)url.origin();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vostrel::common;
  static const std::vector<Url> bases = [] {
    std::vector<Url> out;
    for (const char* text : {"http://u:p@a.example:8080/b/c?q#f", "sc://h/p/q", "file:///C:/x/y", "about:blank",
                             "vostr://localhost/app/index.html", "sc:/.//p"}) {
      auto url = parse_url(text);
      if (!url) std::abort();
      out.push_back(*url);
    }
    return out;
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = parse_url(input)) check(*url);
  // The first byte picks a base for the rest, read as a relative reference.
  if (size > 0) {
    if (auto url = parse_url(input.substr(1), &bases[data[0] % bases.size()])) check(*url);
  }
  for (const auto& [name, value] : parse_query_pairs(input)) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
  }
  if (percent_decode(input).size() > input.size()) std::abort();
  return 0;
}
