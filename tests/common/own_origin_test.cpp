// The one test of the own origin, in both of its forms: the C++ predicate and the script that a
// document runs at its start. Node runs the script for each address; the two must agree, and a
// document whose own origin is not the own origin (an error page, a sandboxed document) is never
// own whatever its address.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

TEST(OwnOrigin, TheDocumentScriptAndThePredicateAgree) {
  if (test::run_shell("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  const std::string addresses[] = {
      "vostr://localhost/wizard.html",
      "vostr://localhost",
      "VOSTR://LocalHost/wizard.html",
      "vostr://localhost/x.html?q=1#f",
      "vostr://localhost:8123/wizard.html",
      "vostr://a:b@localhost/wizard.html",
      "vostr://user@localhost/",
      "vostr://localhost.example.org/",
      "vostr://127.0.0.1/",
      "vostr:wizard.html",
      "http://vostr.localhost/wizard.html",
      "https://vostr.localhost/wizard.html",
      "http://localhost/",
      "http://127.0.0.1:5173/",
      "about:blank",
      "about:srcdoc",
      "blob:vostr://localhost/0f822749-1fe3-46a0-b51a-080f57c363d5",
      "data:text/html,x",
  };
  test::TempDir dir;
  std::ofstream(dir / "probe.js") << "const test = " << Json(own_document_test_script()).dump() << ";\n"
                                  << R"JS(
const out = {};
for (const href of process.argv.slice(2)) {
  const run = (origin) => new Function('window', 'self', 'return ' + test)({location: {href}}, {origin});
  out[href] = [run('vostr://localhost'), run('null')];
}
console.log(JSON.stringify(out));
)JS";
  std::string command = "node '" + (dir / "probe.js").string() + "'";
  for (const auto& address : addresses) command += " '" + address + "'";
  std::string output;
  ASSERT_EQ(test::run_shell(command, &output), 0) << output;
  const Json seen = Json::parse(output);
  for (const auto& address : addresses) {
    EXPECT_EQ(seen[address][0], is_own_origin_url(address)) << address;
    EXPECT_EQ(seen[address][1], false) << address << " with the origin null";
  }
  EXPECT_EQ(seen["vostr://localhost/wizard.html"][0], true);
}

}  // namespace
}  // namespace vostrel::common
