// The argument table our installer reads, as the installer launch writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_contract/installer_args.hpp"

namespace vostrel::install_contract {
namespace {

using Lines = std::vector<std::string>;

TEST(InstallerArgs, TheNsisTableAsOurInstallerReadsIt) {
  struct Case {
    Lines args;
    bool restart;
    bool update;
    Lines program_args;
  };
  const Case cases[] = {
      {{"/P", "/R", "/UPDATE", "/ARGS", "--minimized", "two words"}, true, true, {"--minimized", "two words"}},
      {{"/S", "/R", "/UPDATE", "/ARGS"}, true, true, {}},
      {{"/UPDATE", "/ARGS", "/R"}, false, true, {"/R"}},  // after /ARGS everything is the program's
      {{}, false, false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_installer_args(c.args);
    EXPECT_EQ(parsed.restart, c.restart);
    EXPECT_EQ(parsed.update, c.update);
    EXPECT_EQ(parsed.program_args, c.program_args);
  }
}

}  // namespace
}  // namespace vostrel::install_contract
