// vostrel-devtool url-parse: the reader's fields as JSON, or its error with exit status 2.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/url.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

TEST(UrlDevtool, PrintsTheFieldsOrTheError) {
  std::string out;
  const std::string devtool = "'" + test::built_file(VOSTREL_DEVTOOL) + "'";
  int rc = test::run_shell(devtool + " url-parse 'HTTP://u:p@A.com:80/b/../c?{q}#f'", &out);
  ASSERT_EQ(rc, 0) << out;
  auto json = read_json_strict(out);
  ASSERT_TRUE(json) << json.error() << ": " << out;
  const std::pair<const char*, std::string> fields[] = {
      {"href", "http://u:p@a.com/c?{q}#f"},
      {"protocol", "http:"},
      {"username", "u"},
      {"password", "p"},
      {"hostname", "a.com"},
      {"port", ""},
      {"pathname", "/c"},
      {"search", "?{q}"},
      {"hash", "#f"},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ((*json)[name], value) << name;
  EXPECT_EQ(json->size(), std::size(fields)) << "no field besides these nine";

  // Refused: the reader's own error on stdout, exit status 2.
  rc = test::run_shell(devtool + " url-parse 'http://[::1'", &out);
  EXPECT_EQ(rc, 2);
  auto refused = parse_url("http://[::1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(out, refused.error() + "\n");
  EXPECT_NE(out.find("IPv6"), std::string::npos) << out;
}

}  // namespace
}  // namespace vostrel::common
