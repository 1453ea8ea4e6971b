// The version reader and order, checked against npm's semver package (compareBuild) as an oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/semver.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using vostrel::test::run_shell;
using vostrel::test::source_dir;
using vostrel::test::TempDir;

// Versions chosen to meet every rule of the order: core numbers compared as numbers, the
// pre-release below the release, numeric identifiers below alphanumeric ones, shorter lists
// below longer ones, and the build part breaking ties. Build numbers with leading zeros stay
// out: npm calls 1.0.0+001 and 1.0.0+1.0 equal, where this order keeps only equal texts equal.
const std::vector<std::string> kVersions = {
    "0.0.0",      "0.0.1",        "0.1.0",         "1.0.0",        "1.0.0-alpha", "1.0.0-alpha.1",  "1.0.0-alpha.beta",
    "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0-0",     "1.0.0-1",        "1.0.0-10",
    "1.0.0-2",    "1.0.0--",      "1.0.0-a-b",     "1.0.0+1",      "1.0.0+2",     "1.0.0+10",       "1.0.0+a",
    "1.0.0+1.a",  "1.0.0+1.0",    "1.0.0+build.5", "1.0.0-rc.1+b", "1.2.3",       "1.2.3+2",        "1.10.0",
    "1.9.0",      "2.0.0",        "10.0.0",        "9.99.999",     "1.0.0-Alpha", "1.0.0-alpha.-1", "4294967296.0.0",
};

// Pairs walked in a fixed pattern so that each version meets neighbours and far versions.
std::vector<std::pair<std::string, std::string>> oracle_pairs() {
  // The grid of 35 versions has 1,225 ordered pairs, of which 431 are taken. The rule on i + j is
  // symmetric, so such a pair also appears the other way round, and it takes in some versions
  // paired with themselves, where the answer must be 0. The second condition adds each version
  // with its successor in the list.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < kVersions.size(); ++i)
    for (std::size_t j = 0; j < kVersions.size(); ++j)
      if ((i + j) % 3 == 0 || j == i + 1) pairs.emplace_back(kVersions[i], kVersions[j]);
  return pairs;
}

TEST(SemverOracle, OrderMatchesNpmCompareBuild) {
  auto pairs = oracle_pairs();
  // Guards against a table or filter cut down so far that the loop below would pass while
  // comparing next to nothing.
  ASSERT_GE(pairs.size(), 100u);
  TempDir dir;
  Json table = Json::array();
  // Each pair becomes a two-element array, which the script unpacks as [a,b].
  for (auto& [a, b] : pairs) table.push_back({a, b});
  ASSERT_TRUE(write_file(dir / "pairs.json", write_json_compact(table)));
  std::string script =
      "const s=require(process.argv[2]);const t=JSON.parse(require('fs').readFileSync(process.argv[3],'utf8'));"
      "process.stdout.write(JSON.stringify(t.map(([a,b])=>s.compareBuild(a,b))));";
  ASSERT_TRUE(write_file(dir / "oracle.js", script));
  std::string out;
  // Node's require looks from the folder of the script, which is the temporary one, so the package
  // is handed over as an absolute path. It arrives as process.argv[2] and the data file as
  // process.argv[3], because the first two entries are node and the script.
  int rc = run_shell("node " + (dir / "oracle.js").string() + " " +
                         std::filesystem::absolute(source_dir() / "node_modules/semver").string() + " " +
                         (dir / "pairs.json").string(),
                     &out);
  // Standard output is both the data and the failure text: on a non-zero exit it is printed to
  // explain what went wrong.
  ASSERT_EQ(rc, 0) << out;
  auto expected = read_json_strict(out);
  ASSERT_TRUE(expected) << out;
  ASSERT_EQ(expected->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto a = parse_semver(pairs[i].first);
    auto b = parse_semver(pairs[i].second);
    // Both versions must parse before they are dereferenced. A failure here means that the reader
    // refused a version the order test depends on.
    ASSERT_TRUE(a && b) << pairs[i].first << " " << pairs[i].second;
    // The values are compared exactly, not just by sign, so semver_compare has to return -1, 0 or
    // 1 as compareBuild does.
    EXPECT_EQ(semver_compare(*a, *b), (*expected)[i].get<int>()) << pairs[i].first << " vs " << pairs[i].second;
  }
}

TEST(SemverOracle, ValidityMatchesNpm) {
  // Texts without a prefix or surrounding space, where npm's reader is as strict as ours.
  const std::vector<std::string> texts = {
      "1.2.3",       "1.2",      "1",      "1.2.3.4", "01.2.3",     "1.02.3",     "1.2.03",     "1.2.3-01",
      "1.2.3-0",     "1.2.3-0a", "1.2.3-", "1.2.3+",  "1.2.3-a..b", "1.2.3+a..b", "1.2.3+01",   "1.2.3-a_b",
      "1.2.3-a+b+c", "a.b.c",    "1.2.-3", "1..3",    "1.2.3-é",    "0.0.0-0.0",  "1.2.3--+--",
  };
  TempDir dir;
  Json table = texts;
  ASSERT_TRUE(write_file(dir / "texts.json", write_json_compact(table)));
  std::string script =
      "const s=require(process.argv[2]);const t=JSON.parse(require('fs').readFileSync(process.argv[3],'utf8'));"
      "process.stdout.write(JSON.stringify(t.map(v=>s.parse(v)!==null)));";
  ASSERT_TRUE(write_file(dir / "oracle.js", script));
  std::string out;
  ASSERT_EQ(run_shell("node " + (dir / "oracle.js").string() + " " +
                          std::filesystem::absolute(source_dir() / "node_modules/semver").string() + " " +
                          (dir / "texts.json").string(),
                      &out),
            0);
  auto expected = read_json_strict(out);
  ASSERT_TRUE(expected) << out;
  // Only the verdict is compared here, not the fields. Both kinds of mistake show up: refusing
  // what npm accepts and accepting what it refuses.
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(parse_semver(texts[i]).has_value(), (*expected)[i].get<bool>()) << "'" << texts[i] << "'";
}

TEST(Semver, ReadsFieldsAndWritesThemBack) {
  // The first '-' opens the pre-release, while the one in "x-y" belongs to the identifier. "007"
  // is allowed in the build part although a numeric pre-release identifier may not start with a
  // zero.
  auto v = parse_semver("1.22.333-rc.1.x-y+build.007.z");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007", "z"}));
  // Identifiers are kept as text, so the zeros of "007" survive the way back.
  EXPECT_EQ(semver_to_string(*v), "1.22.333-rc.1.x-y+build.007.z");
  // This is 2^64 - 1, the largest value the field can hold. The next number up is refused as too
  // large in the table of errors below, so overflow does not wrap to 0.
  auto max = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->major, UINT64_MAX);
}

// Each message names the part of the version being read when the fault was met, so the same fault
// reads differently by place: a leading zero is reported for the major number in "01.2.3" and for
// the pre-release in "1.2.3-01".
TEST(Semver, ErrorsNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"V1.2.3", "unexpected character 'V' while parsing major version number"},
      {"1.2.3_x", "unexpected character '_' after patch version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"18446744073709551616.0.0", "value of major version number is too large"},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

// Lower-case prefixes are dropped, even two in a row, and the rest must satisfy the strict reader.
// So "vV1.0.0" fails on the capital that remains, "v" leaves nothing to read, and a leading space
// is not skipped.
TEST(Semver, LowerCaseVPrefixRule) {
  struct Case {
    const char* text;
    const char* read_as;  // nullptr: refused
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3"}, {"vv2.0.0", "2.0.0"}, {"1.2.3", "1.2.3"},   {"V1.2.3", nullptr},
      {"v", nullptr},      {"v1.2", nullptr},    {"vV1.0.0", nullptr}, {" v1.0.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse_semver_lower_v(c.text);
    if (c.read_as == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      // Writing the version back shows that the prefix left no trace in the parsed value.
      EXPECT_EQ(semver_to_string(*v), c.read_as);
    }
  }
  EXPECT_FALSE(parse_semver("v1.2.3")) << "the strict reader takes no prefix";
}

// Two comparisons are checked side by side. Precedence ignores the build part, so "1.2.3+2" and
// "1.2.3" tie with 0, while the full order puts the one with a build above. When precedence
// already decides, the build part cannot overturn it: "1.2.4" stays above "1.2.3+99".
TEST(Semver, BuildPartBreaksTiesOnlyAfterPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int precedence;
    int order;
  };
  const Case cases[] = {
      {"1.2.3+2", "1.2.3", 0, 1},        {"1.2.3+1", "1.2.3+1", 0, 0},  {"1.2.4", "1.2.3+99", 1, 1},
      {"1.2.3-rc.1+z", "1.2.3", -1, -1}, {"1.0.0+01", "1.0.0+1", 0, 1},  // same value, other text: never equal
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(semver_compare_precedence(*a, *b), c.precedence) << c.a << " " << c.b;
    EXPECT_EQ(semver_compare(*a, *b), c.order) << c.a << " " << c.b;
    // Swapping the sides must flip the sign. Sorting relies on that, and a tie-break that looked
    // at only one side would fail here.
    EXPECT_EQ(semver_compare(*b, *a), -c.order) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace vostrel::common
