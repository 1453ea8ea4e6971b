/*
 * Checks how staged component archives are reported, verified and repaired, using real files in a
 * temporary folder. A shared fixture makes up four small archives, lists them in a catalog with
 * their true sizes and digests, and stores them under digest names. Tests then damage a stored
 * file, or the folder around it, and compare the results with expected messages and counts. They
 * also look at the disk afterwards, because a refused repair must leave the bad entry in place.
 */
#include "provisioning/staged.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

namespace fs = std::filesystem;
using common::IoErrorKind;
using common::Json;
using common::Path;
using test::TempDir;

struct Archive {
  std::string id;
  std::string content;
  std::string digest() const { return common::sha256_hex(content); }
};

// Members initialise in declaration order: folder needs dir, and the constructor body needs
// archives filled. Catalog entry 0 belongs to another target, so archive i is catalog entry i + 1
// but component i in the linux-x64 status.
struct Staging {
  TempDir dir{"vostrel-staged"};
  // Only the path is set here. The folder doesn't exist until store runs, so a fresh fixture has
  // nothing staged.
  Path folder = dir / "component-downloads";
  std::vector<Archive> archives = {{"runtime-linux-x64-001", std::string(3000, 'a')},
                                   {"runtime-linux-x64-002", std::string(2000, 'b')},
                                   {"runtime-linux-x64-003", std::string(1000, 'c')},
                                   {"runtime-linux-x64-004", "d"}};
  TrustedCatalog catalog;

  Staging() {
    catalog.artifacts.push_back(
        {"runtime-darwin-arm64-001", "darwin-arm64", "https://h.test/a", 5, common::sha256_hex("other"), "L"});
    for (const auto& a : archives) {
      catalog.artifacts.push_back({a.id, "linux-x64", "https://h.test/v1/linux-x64/" + a.digest() + ".tar.gz",
                                   a.content.size(), a.digest(), "Desktop licence"});
    }
  }
  Path path_of(std::size_t i) const { return folder / archives[i].digest(); }
  // The file name comes from the archive's right content whatever is written, so passing other
  // bytes makes a bad archive under a valid name. A failed ASSERT leaves only this function; the
  // calling test carries on.
  void store(std::size_t i, const std::string& content) {
    fs::create_directories(folder);
    ASSERT_TRUE(common::write_file(path_of(i), content));
  }
  void store_all() {
    for (std::size_t i = 0; i < archives.size(); ++i) store(i, archives[i].content);
  }
  std::expected<Json, std::string> status() { return component_status_json(catalog, "linux-x64", folder); }
  common::IoResult<std::uint64_t> repair() { return repair_staged_downloads(catalog, "linux-x64", folder); }
};

TEST(ComponentStatus, NoFolderListsEveryArtifactNotInstalled) {
  Staging s;
  auto st = s.status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["approved"], true);
  EXPECT_EQ((*st)["allComplete"], false);
  ASSERT_EQ((*st)["components"].size(), 4u);
  EXPECT_EQ((*st)["components"][0], (Json{{"id", "runtime-linux-x64-001"},
                                          {"size", 3000},
                                          {"license", "Desktop licence"},
                                          {"verified", false},
                                          {"status", "not-installed"}}));
  // Asking for the status must not create the folder. Repair treats the missing folder as nothing
  // to do: success with 0 deletions.
  EXPECT_FALSE(fs::exists(s.folder));
  auto r = s.repair();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(ComponentStatus, AllStoredAndCorrect) {
  Staging s;
  s.store_all();
  auto st = s.status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["allComplete"], true);
  for (const auto& c : (*st)["components"]) {
    EXPECT_EQ(c["verified"], true);
    EXPECT_EQ(c["status"], "verified-staged");
  }
  // Pins the serialized text: keys come out in alphabetical order, and size 1 is the single byte
  // "d".
  EXPECT_EQ(
      common::write_json_compact((*st)["components"][3]),
      "{\"id\":\"runtime-linux-x64-004\",\"license\":\"Desktop licence\",\"size\":1,\"status\":\"verified-staged\","
      "\"verified\":true}");
  auto r = s.repair();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(ComponentStatus, NoArtifactsForTheTarget) {
  Staging s;
  s.catalog.artifacts.resize(1);  // only the darwin one
  auto st = s.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (Json{{"components", Json::array()}, {"approved", false}, {"allComplete", false}}));
  auto r = s.repair();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMsgNoApprovedDownload);
}

// An empty repair_error means the repair must succeed, with repair_deletes giving a count of 1 or
// 0. Otherwise the repair must fail and the entry must stay.
struct BadArchive {
  const char* name;
  std::function<void(Staging&)> spoil;  // spoils archive 1
  std::string verify_error;
  bool repair_deletes;
  std::string repair_error;  // when the repair refuses
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace.
void PrintTo(const BadArchive& c, std::ostream* os) { *os << c.name; }

class BadArchives : public ::testing::TestWithParam<BadArchive> {};

TEST_P(BadArchives, StatusRefusesAndRepairActs) {
  const auto& c = GetParam();
  Staging s;
  s.store_all();
  // These share archive 0's digest and differ only by suffix, so a repair that matched names by
  // prefix would be caught removing them.
  ASSERT_TRUE(common::write_file(s.folder / (s.archives[0].digest() + ".part"), "partial"));
  ASSERT_TRUE(common::write_file(s.folder / (s.archives[0].digest() + ".lock"), ""));
  c.spoil(s);

  // Verify gives the exact cause, while status turns these causes into one general message. Both
  // must run before the repair, which may delete what they report.
  auto v = verify_staged_components(s.catalog, "linux-x64", s.folder);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, c.verify_error);
  auto st = s.status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kMsgStagedIntegrityInvalid);

  auto r = s.repair();
  if (c.repair_error.empty()) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.repair_deletes ? 1u : 0u);
    // Looks at the entry itself without following links, so a symbolic link counts as present
    // whatever its target is.
    EXPECT_EQ(common::path_exists_nofollow(s.path_of(1)), !c.repair_deletes);
    auto after = s.status();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["components"][1]["status"], "not-installed");
    EXPECT_EQ((*after)["components"][0]["status"], "verified-staged");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.repair_error);
    EXPECT_TRUE(common::path_exists_nofollow(s.path_of(1)));
  }
  // Good archives, partial and lock files are never touched.
  EXPECT_TRUE(fs::exists(s.path_of(0)));
  EXPECT_TRUE(fs::exists(s.folder / (s.archives[0].digest() + ".part")));
  EXPECT_TRUE(fs::exists(s.folder / (s.archives[0].digest() + ".lock")));
}

INSTANTIATE_TEST_SUITE_P(
    All, BadArchives,
    ::testing::Values(BadArchive{"one_byte_short", [](Staging& s) { s.store(1, s.archives[1].content.substr(1)); },
                                 std::string(kMsgStagedSizeOrType), true, ""},
                      BadArchive{"one_byte_changed",
                                 [](Staging& s) {
                                   std::string c = s.archives[1].content;
                                   // The length stays 2000, so the size check passes and only the
                                   // digest can tell that the file is wrong.
                                   c[7] = 'x';
                                   s.store(1, c);
                                 },
                                 std::string(kMsgStagedHashMismatch), true, ""},
                      BadArchive{"directory",
                                 [](Staging& s) {
                                   fs::remove(s.path_of(1));
                                   fs::create_directories(s.path_of(1));
                                 },
                                 std::string(kMsgStagedSizeOrType), false, std::string(kMsgNonregularRepairCandidate)},
                      BadArchive{"link_to_right_content",
                                 [](Staging& s) {
                                   // The target has the right size and digest, so a check that
                                   // followed the link would accept it.
                                   ASSERT_TRUE(common::write_file(s.dir / "outside", s.archives[1].content));
                                   fs::remove(s.path_of(1));
                                   fs::create_symlink(s.dir / "outside", s.path_of(1));
                                 },
                                 std::string(kMsgStagedSizeOrType), false, std::string(kMsgNonregularRepairCandidate)},
                      BadArchive{"fifo",
                                 [](Staging& s) {
                                   fs::remove(s.path_of(1));
                                   // A plain blocking open of a fifo for reading waits for a
                                   // writer, so the test would hang if the entry were opened
                                   // before its type is checked.
                                   ASSERT_EQ(::mkfifo(s.path_of(1).c_str(), 0600), 0);
                                 },
                                 std::string(kMsgStagedSizeOrType), false, std::string(kMsgNonregularRepairCandidate)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StagedFolder, LinkedFolderOrParentIsRefused) {
  {
    Staging s;
    fs::create_directories(s.dir / "real");
    fs::create_symlink(s.dir / "real", s.folder);
    auto v = verify_staged_components(s.catalog, "linux-x64", s.folder);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, kMsgStagingDirectoryUnsafe);
    auto r = s.repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMsgUnsafeRepairDirectory);
  }
  {
    Staging s;
    ASSERT_TRUE(common::write_file(s.dir / "file", "x"));
    // A regular file stands where the parent directory should be. This must be told apart from a
    // folder that is merely missing, which is no error.
    s.folder = s.dir / "file" / "component-downloads";
    auto v = verify_staged_components(s.catalog, "linux-x64", s.folder);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, kMsgUnsafeStagingParent);
  }
  {
    Staging s;
    fs::create_directories(s.dir / "real");
    fs::create_symlink(s.dir / "real", s.dir / "linked");
    s.folder = s.dir / "linked" / "component-downloads";
    auto r = s.repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMsgUnsafeStagingParent);
  }
  {
    Staging s;
    ASSERT_TRUE(common::write_file(s.folder, "a file where the folder belongs"));
    auto v = verify_staged_components(s.catalog, "linux-x64", s.folder);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, kMsgStagingDirectoryUnsafe);
  }
}

TEST(StagedFolder, RepairDeletesEveryBadArchiveInOnePass) {
  Staging s;
  s.store_all();
  // Archive 0 keeps its size of 3000 and fails on the digest; archive 2 has 5 bytes instead of
  // 1000 and fails on size. Archive 1 between them is good and must survive.
  s.store(0, std::string(3000, 'z'));
  s.store(2, "short");
  auto r = s.repair();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(fs::exists(s.path_of(0)));
  EXPECT_TRUE(fs::exists(s.path_of(1)));
  EXPECT_FALSE(fs::exists(s.path_of(2)));
}

TEST(StagedFolder, RepairScanFailureDeletesNothing) {
  Staging s;
  s.store_all();
  // Archive 0 could be deleted on its own and comes before archive 2 in the catalog. A repair that
  // deleted while scanning in that order would have removed it before meeting the directory.
  s.store(0, "bad");
  fs::remove(s.path_of(2));
  fs::create_directories(s.path_of(2));
  auto r = s.repair();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMsgNonregularRepairCandidate);
  EXPECT_TRUE(fs::exists(s.path_of(0))) << "nothing deleted when the scan fails";
}

}  // namespace
}  // namespace vostrel::provisioning
