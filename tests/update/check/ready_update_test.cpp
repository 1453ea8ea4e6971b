// The ready-update holder and the rules a newer release passes before its download.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/ready_update.hpp"
#include "update/update_status.hpp"

namespace vostrel::update {
namespace {

// Exercises the holder of a downloaded update and the rules that decide whether a newer release
// may be downloaded. The rules weigh the chosen update against the raw manifest, the status file
// in the data folder, the record in the holder and a callback that tells whether the service knows
// of the waiting update. They answer go on, no update or an error. This address is the default
// download of an update, so a manifest naming the same one agrees with it.
constexpr const char* kDownload = "https://updates.vostrel-shell.net/releases/1.3.0/package.zip";

// The address is dereferenced without a check, so callers must pass one that parses. Fields other
// than the version and the address keep their defaults.
updater::Update update_of(const std::string& version, const std::string& url = kDownload) {
  updater::Update u;
  u.version = version;
  u.download_url = *common::parse_url(url);
  return u;
}

ReadyUpdateRecord record_of(const std::string& version) { return ReadyUpdateRecord{update_of(version), "/x", {}}; }

// A second store replaces the first record instead of queuing behind it, and take hands the record
// over and leaves the holder empty.
TEST(ReadyUpdate, HolderKeepsOneRecord) {
  ReadyUpdate ready;
  EXPECT_EQ(ready.version(), std::nullopt);
  ready.store(record_of("1.2.0"));
  ready.store(record_of("1.3.0"));
  EXPECT_EQ(ready.version(), "1.3.0");
  auto taken = ready.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->update.version, "1.3.0");
  EXPECT_EQ(ready.version(), std::nullopt);
}

TEST(ReadyUpdate, Rules) {
  test::TempDir dir;
  auto manifest_with_url = [](const char* url) {
    return common::Json{{"version", "1.3.0"}, {"url", url}, {"signature", "s"}};
  };
  // The nested address equals the update's own, yet the row expects a failure: the rules want the
  // address at the top level.
  const common::Json per_target = {{"version", "1.3.0"},
                                   {"platforms", {{"linux-x86_64", {{"url", kDownload}, {"signature", "s"}}}}}};
  enum class Want { GoOn, NoUpdate, Failed };
  struct Case {
    const char* name;
    updater::Update update;
    common::Json manifest;
    const char* waiting;  // version in the holder, or nullptr
    // What the callback answers. With 1.2.0 waiting it decides the row: true holds 1.3.0 back,
    // false lets it go on.
    bool service_holds;
    // Null means no file, which blocks nothing, while a file that does not parse gives no update.
    const char* status_file;  // update-status.json, or nullptr
    Want want;
  };
  // "1.3.0-" is 6 characters and the 59 letters bring it to 65, one more than the longest version
  // that staging accepts.
  const std::string long_version = "1.3.0-" + std::string(59, 'a');  // 65 characters
  const Case cases[] = {
      {"plain newer release", update_of("1.3.0"), manifest_with_url(kDownload), nullptr, false, nullptr, Want::GoOn},
      {"per-target form without a top-level url", update_of("1.3.0"), per_target, nullptr, false, nullptr,
       Want::Failed},
      {"top-level url names another file", update_of("1.3.0"),
       manifest_with_url("https://updates.vostrel-shell.net/releases/1.3.0/other.zip"), nullptr, false, nullptr,
       Want::Failed},
      {"same url written with upper-case scheme and port 443", update_of("1.3.0"),
       manifest_with_url("HTTPS://updates.vostrel-shell.net:443/releases/1.3.0/package.zip"), nullptr, false, nullptr,
       Want::GoOn},
      {"download on an IP host", update_of("1.3.0", "https://10.0.0.1/p.zip"),
       manifest_with_url("https://10.0.0.1/p.zip"), nullptr, false, nullptr, Want::Failed},
      {"version of 65 characters", update_of(long_version), manifest_with_url(kDownload), nullptr, false, nullptr,
       Want::Failed},
      {"the same version waits", update_of("1.3.0"), manifest_with_url(kDownload), "1.3.0", true, nullptr,
       Want::NoUpdate},
      {"a bad version", update_of("1.3.0"), manifest_with_url(kDownload), nullptr, false,
       R"({"bad_versions":["1.3.0"]})", Want::NoUpdate},
      {"another bad version", update_of("1.3.0"), manifest_with_url(kDownload), nullptr, false,
       R"({"bad_versions":["1.2.9"]})", Want::GoOn},
      {"status file that does not parse", update_of("1.3.0"), manifest_with_url(kDownload), nullptr, false, "{",
       Want::NoUpdate},
      {"1.2.0 waits and the service knows of it", update_of("1.3.0"), manifest_with_url(kDownload), "1.2.0", true,
       nullptr, Want::NoUpdate},
      {"1.2.0 waits, the service knows nothing", update_of("1.3.0"), manifest_with_url(kDownload), "1.2.0", false,
       nullptr, Want::GoOn},
  };
  for (const auto& c : cases) {
    // The folder is shared by the cases, so a status file from the row before would otherwise
    // decide this one.
    std::filesystem::remove(dir / "update-status.json");
    if (c.status_file) {
      ASSERT_TRUE(common::write_file(dir / "update-status.json", c.status_file));
    }
    ReadyUpdate ready;
    if (c.waiting) ready.store(record_of(c.waiting));
    int asked = 0;
    auto verdict = apply_ready_update_rules(c.update, c.manifest, dir.path(), ready, [&] {
      ++asked;
      return c.service_holds;
    });
    // An error has no verdict to read, so it is sorted out before the dereference.
    Want got = !verdict ? Want::Failed : (*verdict == RulesVerdict::GoOn ? Want::GoOn : Want::NoUpdate);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
    // The waiting record is never changed by the rules.
    EXPECT_EQ(ready.version(), c.waiting ? std::optional<std::string>(c.waiting) : std::nullopt) << c.name;
    // The count is checked only for rows with an empty holder; for the others the verdict alone is
    // compared.
    if (!c.waiting) {
      EXPECT_EQ(asked, 0) << c.name << ": the service is asked only when an update waits";
    }
  }
}

}  // namespace
}  // namespace vostrel::update
