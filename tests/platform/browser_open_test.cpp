// Handing an address to the browser: the opener is found only at absolute paths and started
// without a shell, the address its one argument whatever characters it carries.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/browser_open.hpp"
#include "platform/child_reaper.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

TEST(BrowserOpen, TheAddressArrivesAsOneArgumentUntouchedByAnyShell) {
  test::RecordingOpener opener;
  test::TempDir dir("browser-open");
  const std::string marker = (dir / "touched").string();
  const std::string urls[] = {
      "https://example.com/a?x=1&y=2",
      "https://example.com/?q=$(touch " + marker + ");`touch " + marker + "`|cat&x=1 2'\"*",
  };
  for (const auto& url : urls) ASSERT_TRUE(open_url_with(opener.program(), url));
  auto calls = opener.wait_for_calls(2);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  std::multiset<std::vector<std::string>> seen(calls->begin(), calls->end());
  for (const auto& url : urls) EXPECT_EQ(seen.count({url}), 1u) << url;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The openers were let go; each is reaped once it ends, and none stays a zombie of ours.
  child_reaper().wait_until_idle();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(BrowserOpen, RefusesWhatAnOpenerWouldMisreadAndStartsNothing) {
  test::RecordingOpener opener;
  for (const char* url : {"", "-e", "--help"}) EXPECT_FALSE(open_url_with(opener.program(), url)) << url;
  EXPECT_FALSE(open_url_with("opener", "https://example.com/")) << "a bare name would go through the search path";
  // A last start that is allowed: once it has written, nothing before it has.
  ASSERT_TRUE(open_url_with(opener.program(), "https://example.com/last"));
  auto calls = opener.wait_for_calls(1);
  ASSERT_TRUE(calls);
  EXPECT_EQ(*calls, (std::vector<std::vector<std::string>>{{"https://example.com/last"}}));
}

TEST(BrowserOpen, FindsTheOpenerOnlyAsAnExecutableFileAtAnAbsolutePath) {
  test::TempDir dir("opener-find");
  ASSERT_TRUE(common::write_file(dir / "plain", "#!/bin/sh\n", 0600));
  ASSERT_TRUE(common::write_file(dir / "runs", "#!/bin/sh\n", 0700));
  ASSERT_EQ(::chmod((dir / "runs").c_str(), 0700), 0);
  std::filesystem::create_directory(dir / "folder");
  const struct {
    const char* name;
    std::vector<common::Path> locations;
    std::optional<common::Path> found;
  } cases[] = {
      {"missing", {dir / "none"}, std::nullopt},
      {"not executable", {dir / "plain"}, std::nullopt},
      {"a folder", {dir / "folder"}, std::nullopt},
      {"relative", {"runs"}, std::nullopt},
      {"first that fits", {dir / "none", dir / "plain", dir / "runs"}, dir / "runs"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_url_opener(c.locations), c.found) << c.name;
}

}  // namespace
}  // namespace vostrel::platform
