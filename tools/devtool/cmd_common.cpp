// url-parse and json-check: the URL reader and the strict JSON reader from the command line.
#include <cstdio>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "devtool.hpp"

namespace vostrel::devtool {
namespace {

// Two commands each take one argument, hand it to a parser and print the outcome: the parts of a
// URL as one line of JSON, or just ok for a JSON file, whose parsed value is then dropped. A
// failed read or parse prints its reason and passes 2 on.
int url_parse(const Args& args) {
  if (args.size() != 1) return usage_error("url-parse");
  auto url = common::parse_url(args[0]);
  if (!url) return print_line(url.error(), 2);
  common::Json out = {{"href", url->href},         {"protocol", url->protocol}, {"username", url->username},
                      {"password", url->password}, {"hostname", url->hostname}, {"port", url->port},
                      {"pathname", url->pathname}, {"search", url->search},     {"hash", url->hash}};
  std::printf("%s\n", common::write_json_compact(out).c_str());
  return 0;
}

int json_check(const Args& args) {
  if (args.size() != 1) return usage_error("json-check");
  auto text = common::read_file(args[0]);
  if (!text) return print_line(text.error().message, 2);
  // Reading and parsing are separate steps, so an unreadable file and malformed JSON each give
  // their own message.
  auto value = common::read_json_strict(*text);
  if (!value) return print_line(value.error(), 2);
  std::printf("ok\n");
  return 0;
}

const Registration r1({"url-parse", "URL", url_parse});
const Registration r2({"json-check", "FILE", json_check});

}  // namespace
}  // namespace vostrel::devtool
