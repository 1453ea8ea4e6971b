// The member name, device name and link target rules on their own.
#include <gtest/gtest.h>

#include "provisioning/catalog.hpp"
#include "provisioning/runtime_extract.hpp"

namespace vostrel::provisioning {
namespace {

// Feeds tables of names and link targets to the extraction rules and compares the verdict, the
// error message and the accepted text. The functions work on strings alone, so no archive or file
// is needed. A null message or a null accepted name in a row selects the branch of the loop that
// applies. The last test checks how catalogue entries are narrowed down to the archive parts of
// one platform.
TEST(MemberName, Rules) {
  struct Case {
    // A std::string with an explicit length, so that a row can hold a NUL inside the name; a plain
    // literal would end there.
    std::string raw;
    const char* accepted;  // nullptr: refused with message
    const char* message;
  };
  const Case cases[] = {
      {"bundle.json", "bundle.json", nullptr},
      {"apps/shell/", "apps/shell", nullptr},
      {"apps//", nullptr, kMsgUnsafeName},
      {"a//b", nullptr, kMsgUnsafeName},
      {"", nullptr, kMsgUnsafeName},
      {"/", nullptr, kMsgUnsafeName},
      {"/etc/passwd", nullptr, kMsgUnsafeName},
      {"a/../b", nullptr, kMsgUnsafeName},
      {"./a", nullptr, kMsgUnsafeName},
      {"a/.", nullptr, kMsgUnsafeName},
      {"..", nullptr, kMsgUnsafeName},
      {"...", nullptr, kMsgUnsafeName},  // ends in "."
      {"..a", "..a", nullptr},
      {".hidden", ".hidden", nullptr},
      {"C:x", nullptr, kMsgUnsafeName},
      {"a\\b", nullptr, kMsgUnsafeName},
      {std::string("a\0b", 3), nullptr, kMsgUnsafeName},
      {"a\tb", nullptr, kMsgUnsafeName},
      {"a\x7f", nullptr, kMsgUnsafeName},
      {"a\xc2\x9f", nullptr, kMsgUnsafeName},  // U+009F
      {"a\xc2\xa0", "a\xc2\xa0", nullptr},     // U+00A0 is no control character
      {"caf\xc3\xa9/x", "caf\xc3\xa9/x", nullptr},
      {"a  b", nullptr, kMsgUnsafeName},
      {"a b", "a b", nullptr},
      {"bad\xff", nullptr, kMsgNonUtf8Name},
      {"\xc0\xaf", nullptr, kMsgNonUtf8Name},  // overlong "/"
      {"x/CON", nullptr, kMsgUnsafeName},
      {"lib/nul.txt", nullptr, kMsgUnsafeName},
      {"console/x", "console/x", nullptr},
      {"com10", "com10", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = check_member_name(c.raw);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The accepted name may differ from the raw one: a single trailing slash is dropped, so
      // "apps/shell/" gives "apps/shell", while "apps//" is refused.
      EXPECT_EQ(*r, c.accepted);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// The part before the first dot decides, in any letter case: "aux.tar.gz" is reserved, "nulls.txt"
// is not, and ".CON" has nothing before its dot. COM and LPT take a single digit, so "COM10" is
// free. Names ending in a dot or space count too, because Windows strips those characters.
TEST(ReservedDeviceName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"CON", true},          {"con", true},     {"Con.txt", true}, {"PRN", true},      {"aux.tar.gz", true},
      {"NUL", true},          {"nul.txt", true}, {"COM0", true},    {"com1", true},     {"LPT9.log", true},
      {"LPT0.log", true},     {"COM10", false},  {"COMA", false},   {"CONSOLE", false}, {"nulls.txt", false},
      {".CON", false},        {"name.", true},   {"name ", true},   {"a.b", false},     {".gitignore", false},
      {"COM\xc2\xb9", false},
  };
  for (const auto& [name, reserved] : cases) EXPECT_EQ(is_reserved_device_name(name), reserved) << name;
}

// The target is followed from the member's folder, and its depth may not fall below the root at
// any step. From "a/b/link", "../../c" goes 2, 1, 0, 1 and is accepted; "../../c/../.." goes 2, 1,
// 0, 1, 0, -1 and is refused. Landing on the root itself is allowed.
TEST(LinkTarget, Rules) {
  struct Case {
    std::string member;
    std::string target;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a/b/link", "../../c", nullptr},
      {"a/b/link", "../../../c", kMsgLinkLeavesRuntime},
      {"a/b/link", "../../c/../..", kMsgLinkLeavesRuntime},
      {"link", "x/../..", kMsgLinkLeavesRuntime},
      {"link", "././/x", nullptr},
      {"a/link", "..", nullptr},
      {"link", "", kMsgUnsafeLinkTarget},
      {"link", "/etc/passwd", kMsgUnsafeLinkTarget},
      {"link", "C:/x", kMsgUnsafeLinkTarget},
      {"link", "a\\b", kMsgUnsafeLinkTarget},
      {"link", std::string("a\0b", 3), kMsgUnsafeLinkTarget},
      {"link", "bad\xff", kMsgNonUtf8LinkTarget},
      // What the saved manifest could not hold on one line, read back as written.
      {"link", "a  b", kMsgUnsafeLinkTarget},
      {"link", "a\nb", kMsgUnsafeLinkTarget},
      {"link", "a\r", kMsgUnsafeLinkTarget},
      {"link", "a\x7f", kMsgUnsafeLinkTarget},
      {"link", "a\xc2\x85", kMsgUnsafeLinkTarget},
      {"link", "a b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " -> " + c.target);
    auto r = check_link_target(c.member, c.target);
    if (!c.message) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The target comes back as written, even "././/x"; the walk is a check and does not
      // normalise the text.
      EXPECT_EQ(*r, c.target);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// An entry needs the exact platform and an id that starts with "runtime-", where the bare prefix
// is enough.
TEST(ListRuntimeArchiveParts, KeepsTargetRuntimePartsInCatalogOrder) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  std::vector<PrerequisiteArtifact> artifacts = {
      {"runtime-linux-x64-002", "linux-x64", "https://x/2", 20, b, "L"},
      {"runtime-darwin-arm64-001", "darwin-arm64", "https://x/3", 30, c, "L"},
      {"chromium", "linux-x64", "https://x/4", 40, d, "L"},
      {"runtime-linux-x64-001", "linux-x64", "https://x/1", 10, a, "L"},
      {"runtime-", "linux-x64", "https://x/5", 50, d, "L"},
      {"runtime-x", "Win-x64", "https://x/6", 60, d, "L"},
  };
  auto parts = list_runtime_archive_parts(artifacts, "linux-x64", "/data/component-downloads");
  // Part 002 stays ahead of 001, so the list is not sorted by id. The last digest is shared with
  // the "chromium" entry; size 50 rather than 40 shows that the right one was taken.
  const std::vector<RuntimeArchivePart> expected = {
      {common::Path("/data/component-downloads") / b, b, 20},
      {common::Path("/data/component-downloads") / a, a, 10},
      {common::Path("/data/component-downloads") / d, d, 50},
  };
  EXPECT_EQ(parts, expected);
}

}  // namespace
}  // namespace vostrel::provisioning
