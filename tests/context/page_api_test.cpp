// The page API scripts every web view gets.
#include <gtest/gtest.h>

#include <string>

#include "context/page_api.hpp"

namespace vostrel::context {
namespace {

// The position in the list is part of the contract: core at index 0, updater at index 1. The size
// is asserted first because indexing a shorter vector would be undefined behaviour.
TEST(PageApiScripts, CoreFirstThenTheUpdaterWrapper) {
  auto scripts = page_api_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("__VOSTREL_IPC__"), std::string::npos);
  EXPECT_NE(scripts[0].find("plugin:event|listen"), std::string::npos);
  for (const char* command : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                              "plugin:updater|download_and_install", "Update.install called before Update.download"})
    EXPECT_NE(scripts[1].find(command), std::string::npos) << command;
}

}  // namespace
}  // namespace vostrel::context
