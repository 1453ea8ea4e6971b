// The pure parts of the release check: placeholders and the version's percent-encoding, the
// metadata cap, the newer-version decision and the choice of the package entry.
#include <gtest/gtest.h>

#include "update/release_check.hpp"

namespace vostrel::update {
namespace {

using updater::UpdaterErrorKind;

// Tests the steps of a release check that need no server: filling an endpoint, capping the
// metadata, comparing versions and picking the package entry. This helper builds an updater from a
// running version and an optional target, and the next one turns JSON text into a release; most
// tests feed one or both into the function under test. The endpoint set here is never asked.
// Without a target the platform's own names are used, and with one that name takes their place.
updater::Updater updater_for(const std::string& version, std::optional<std::string> target = std::nullopt) {
  updater::UpdaterOptions options;
  options.current_version = *common::parse_semver(version);
  options.settings.endpoints = {*common::parse_url("https://updates.example.net/x")};
  options.target = std::move(target);
  auto updater = updater::build_updater(options);
  EXPECT_TRUE(updater);
  return *updater;
}

// Reads in two steps, strict JSON first and the release fields second, so a failure shows which
// step refused the text.
updater::RemoteRelease release(const char* json) {
  auto value = common::read_json_strict(json);
  EXPECT_TRUE(value) << json;
  auto r = updater::release_from_json(*value);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error());
  return *r;
}

TEST(ReleaseCheck, PercentEncodingOfTheVersion) {
  EXPECT_EQ(percent_encode_version("1.2.3+7"), "1.2.3%2B7");
  EXPECT_EQ(percent_encode_version("1.2.3-rc.1"), "1.2.3-rc.1");
  // The explicit length covers six bytes: the letter, two control bytes, the two bytes of an
  // accented letter and a space. Control and non-ASCII bytes are escaped one by one, while the
  // space passes through unchanged.
  EXPECT_EQ(percent_encode_version(std::string("a\x01\x7f\xc3\xa9 ", 6)), "a%01%7F%C3%A9 ");
}

TEST(ReleaseCheck, EndpointPlaceholders) {
  const platform::UpdateTarget& linux_row = platform::this_update_target();
  // Taken by position, so the expectation on its os below guards against a reordered table.
  const platform::UpdateTarget& windows_row = platform::update_targets()[0];
  EXPECT_EQ(linux_row.os, "linux");
  EXPECT_EQ(windows_row.os, "windows");
  struct Case {
    const char* name;
    const char* endpoint;
    const char* version;
    // When set, it fills the target placeholder in place of the row's os, as "beta" does for the
    // Linux row.
    std::optional<std::string> target;
    const platform::UpdateTarget* row;
    const char* filled;
  };
  const Case cases[] = {
      {"path", "https://u.example.net/updates/{{target}}/{{arch}}/{{current_version}}", "0.1.0", std::nullopt,
       &linux_row, "https://u.example.net/updates/linux/x86_64/0.1.0"},
      {"as the URL reader writes braces", "https://u.example.net/%7B%7Btarget%7D%7D/%7B%7Bbundle_type%7D%7D", "0.1.0",
       std::nullopt, &linux_row, "https://u.example.net/linux/run"},
      {"windows row", "https://u.example.net/{{target}}/{{arch}}/{{bundle_type}}", "0.1.0", std::nullopt, &windows_row,
       "https://u.example.net/windows/x86_64/nsis"},
      {"set target, build metadata", "https://u.example.net/{{target}}/{{current_version}}", "1.2.3+7",
       std::string("beta"), &linux_row, "https://u.example.net/beta/1.2.3%2B7"},
      {"in the query", "https://u.example.net/x?v={{current_version}}&t={{target}}", "2.0.0", std::nullopt, &linux_row,
       "https://u.example.net/x?v=2.0.0&t=linux"},
  };
  for (const auto& c : cases) {
    auto parsed = common::parse_url(c.endpoint);
    ASSERT_TRUE(parsed) << c.name;
    // The template is the parsed address, not the text of the row, so placeholders must be found
    // whether their braces are literal or written as %7B and %7D.
    EXPECT_EQ(fill_endpoint_template(parsed->href, updater_for(c.version, c.target), *c.row), c.filled) << c.name;
  }
}

// The cap is inclusive: 10 bytes plus 5 reach 15 and pass, and one more is refused. The refused
// piece leaves the buffer as it was, with no part of it added.
TEST(ReleaseCheck, MetadataCap) {
  std::string buffer(10, 'a');
  EXPECT_TRUE(append_capped(buffer, "bbbbb", 15));
  EXPECT_EQ(buffer.size(), 15u);
  auto over = append_capped(buffer, "c", 15);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, common::IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().message, "updater metadata exceeds size limit");
  EXPECT_EQ(buffer.size(), 15u);
}

// Build metadata counts in the order here: 1.2.3+1 is newer than 1.2.3 but not than 1.2.3+2. A
// pre-release ranks below its own release, so 1.2.3-rc.1 is no update for 1.2.3, and a leading v
// is accepted.
TEST(ReleaseCheck, NewerVersions) {
  struct Case {
    const char* running;
    const char* release;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.4", true},        {"1.2.3", "1.2.3", false},       {"1.2.3", "1.2.2", false},
      {"1.2.3", "1.2.4-beta.1", true}, {"1.2.9", "1.3.0-beta.1", true}, {"1.2.3", "1.2.3+1", true},
      {"1.2.3+2", "1.2.3+1", false},   {"1.2.3", "1.2.3-rc.1", false},  {"1.2.3", "v1.3.0", true},
  };
  for (const auto& c : cases) {
    std::string json =
        std::string(R"({"version":")") + c.release + R"(","url":"https://u.example.net/p","signature":"s"})";
    EXPECT_EQ(release_is_newer(updater_for(c.running), release(json.c_str())), c.newer)
        << c.running << " vs " << c.release;
  }
  // A comparator decides alone.
  updater::Updater u = updater_for("1.2.3");
  u.options.version_comparator =
      std::make_shared<const std::function<bool(const common::SemVersion&, const updater::RemoteRelease&)>>(
          [](const common::SemVersion& running, const updater::RemoteRelease& r) { return !(running == r.version); });
  // Release 1.0.0 is older than the running 1.2.3, so the built-in order would say no; the
  // comparator says yes because the two differ.
  EXPECT_TRUE(release_is_newer(u, release(R"({"version":"1.0.0","url":"https://u.example.net/p","signature":"s"})")));
}

TEST(ReleaseCheck, ChoosingTheEntry) {
  const auto single = release(R"({"version":"2.0.0","url":"https://u.example.net/all","signature":"S"})");
  const auto fallback =
      release(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://u.example.net/l","signature":"L"}}})");
  const auto installer = release(R"({"version":"2.0.0","platforms":{
        "linux-x86_64":{"url":"https://u.example.net/l","signature":"L"},
        "linux-x86_64-run":{"url":"https://u.example.net/r","signature":"R"}}})");
  // Its version is below the running 1.0.0 used later, but choosing an entry does not look at
  // versions: the error is about the platform.
  const auto other = release(
      R"({"version":"0.0.1","platforms":{"linux-x86_64-msi":{"url":"https://u.example.net/m","signature":"M"}}})");

  // A release without platforms serves its one entry for any target, and the name reported is the
  // first candidate, the one with the bundle type.
  auto chosen = select_update_target(updater_for("1.0.0"), single);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->target, "linux-x86_64-run");
  EXPECT_EQ(chosen->entry.url.href, "https://u.example.net/all");

  // Only the plain os and arch key exists, so the second candidate is used and reported.
  chosen = select_update_target(updater_for("1.0.0"), fallback);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->target, "linux-x86_64");
  EXPECT_EQ(chosen->entry.signature, "L");

  // With both keys present the more specific one wins, whatever their place in the JSON.
  chosen = select_update_target(updater_for("1.0.0"), installer);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->entry.signature, "R");

  auto none = select_update_target(updater_for("1.0.0"), other);
  ASSERT_FALSE(none);
  EXPECT_EQ(updater::updater_error_text(none.error()),
            "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  // A set target is looked up alone, with no fallback to the platform's own keys, although both
  // are present. The error therefore names a single platform and has its own kind.
  auto missing = select_update_target(updater_for("1.0.0", "linux-aarch64"), installer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdaterErrorKind::TargetNotFound);
  EXPECT_EQ(updater::updater_error_text(missing.error()),
            "the platform `linux-aarch64` was not found in the response `platforms` object");
  EXPECT_TRUE(select_update_target(updater_for("1.0.0", "linux-aarch64"), single));
}

}  // namespace
}  // namespace vostrel::update
