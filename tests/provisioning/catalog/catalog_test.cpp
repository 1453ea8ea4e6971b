/*
 * Checks how catalog text becomes a list of artifacts and runtime pins, and which inputs are
 * refused. Small builders produce valid JSON, and each case changes one thing in it, so a refusal
 * can be traced to that change. Two parameterised suites carry the bulk: one feeds whole texts to
 * the reader, the other hands single artifacts to the check without any JSON. Messages are
 * compared exactly, except where they come from the JSON or URL parser, so they show which rule
 * spoke and in what order the rules run.
 */
#include "provisioning/catalog.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::Json;

// Two valid digests that differ, so a test can tell the two pins of a runtime apart. The first
// half of kDigestB is all zeros and the second all f, which makes it visible that a folder name
// uses only the first 32 characters.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(32, '0') + std::string(32, 'f');

// An artifact that passes every check. The address depends on the target and not on the id, so two
// artifacts for one target share it; the reader accepts that, as uniqueness concerns id and
// target.
Json artifact_json(const std::string& id = "runtime-win-x64-001", const std::string& target = "win-x64") {
  return Json{{"id", id},
              {"target", target},
              {"url", "https://downloads.example.test/v1/" + target + "/" + kDigestA + ".tar.gz"},
              {"size", 1234},
              {"sha256", kDigestA},
              {"license", "Desktop licence"}};
}

Json pins_json() { return Json{{"bundleSha256", kDigestA}, {"sourceManifestSha256", kDigestB}}; }

// Returns the reader's message, or the marker "<ok>" if the text was accepted, so that callers can
// compare plain strings. The error kind is checked here for every caller. It uses EXPECT because
// gtest's ASSERT macros return without a value and can't be used in a function that returns a
// string.
std::string error_of(const std::string& text) {
  auto c = read_trusted_catalog(text);
  if (c) return "<ok>";
  EXPECT_EQ(c.error().kind, IoErrorKind::InvalidInput) << c.error().message;
  return c.error().message;
}

// Gives a catalog with one artifact whose member key is replaced by raw JSON text. For size and
// 1.5 the object starts with {"size":1.5, and the other five members follow.
std::string catalog_with_artifact_member(const std::string& key, const std::string& raw_value) {
  // Built by hand so the member can hold any JSON, including a missing one (empty raw value).
  Json base = artifact_json();
  // The valid member is removed first; otherwise the object would hold the key twice and the
  // outcome would depend on which one counts.
  base.erase(key);
  std::string obj = common::write_json_compact(base);
  // Inserting text rather than a Json value keeps the spelling, so 1e3 or a number beyond 64 bits
  // reaches the reader as written. The substr(1) drops the opening brace that the new prefix
  // already supplies.
  if (!raw_value.empty()) obj = "{\"" + key + "\":" + raw_value + "," + obj.substr(1);
  return "{\"artifacts\":[" + obj + "]}";
}

// Artifacts keep the order of the document, while the pins come out as darwin-arm64 before win-x64
// although the literal below lists them the other way round. The components member isn't part of
// what is read and must not disturb the reading.
TEST(TrustedCatalog, ReadsArtifactsInOrderAndPinsByTarget) {
  Json doc = {{"artifacts",
               {artifact_json("runtime-darwin-arm64-001", "darwin-arm64"), artifact_json("runtime-win-x64-001"),
                artifact_json("runtime-win-x64-002"), artifact_json("chromium", "win-x64")}},
              {"runtime", {{"win-x64", pins_json()}, {"darwin-arm64", pins_json()}}},
              {"components", {{{"id", "chromium"}, {"version", "1"}}}}};
  auto c = read_trusted_catalog(doc.dump(2));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->artifacts.size(), 4u);
  EXPECT_EQ(c->artifacts[0].id, "runtime-darwin-arm64-001");
  EXPECT_EQ(c->artifacts[1].id, "runtime-win-x64-001");
  EXPECT_EQ(c->artifacts[1].size, 1234u);
  EXPECT_EQ(c->artifacts[1].license, "Desktop licence");
  ASSERT_EQ(c->runtime.size(), 2u);
  EXPECT_EQ(c->runtime[0].target, "darwin-arm64");
  EXPECT_EQ(c->runtime[1].target, "win-x64");
  // The two pins hold different digests, so this would fail if the reader mixed up the two
  // members.
  EXPECT_EQ(c->runtime[1].sourceManifestSha256, kDigestB);

  const auto* pin = find_runtime_pin(*c, "win-x64");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(runtime_folder_name(*pin), "runtime-" + std::string(32, '0'));
  EXPECT_EQ(find_runtime_pin(*c, "linux-x64"), nullptr);
  // Selecting the parts needs more than the target: chromium is also listed for win-x64 but isn't
  // a piece of the runtime archive, so two of the three win-x64 artifacts remain, in catalog
  // order.
  auto parts = runtime_archive_parts(*c, "win-x64");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].id, "runtime-win-x64-001");
  EXPECT_EQ(parts[1].id, "runtime-win-x64-002");
  ASSERT_NE(find_artifact(*c, "chromium", "win-x64"), nullptr);
  EXPECT_EQ(find_artifact(*c, "chromium", "linux-x64"), nullptr);
}

// The runtime member may be left out, which gives an empty pin list. A lookup then returns a null
// pointer, so callers have to test the result before using it.
TEST(TrustedCatalog, WithoutRuntimeMemberHasNoPins) {
  Json doc = {{"artifacts", {artifact_json()}}};
  auto c = read_trusted_catalog(doc.dump());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->runtime.empty());
  EXPECT_EQ(find_runtime_pin(*c, "win-x64"), nullptr);
}

TEST(TrustedCatalog, BuiltInTextReads) {
  // The path is supplied by the build as a macro. Comparing the compiled-in text with the file
  // itself catches any change on the way, for instance in line ends or escapes.
  auto file = common::read_file(VOSTREL_EMBEDDED_CATALOG_FILE);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(builtin_catalog_text(), *file) << "embedded byte for byte";
  auto c = read_builtin_catalog();
  ASSERT_TRUE(c) << c.error().message;
  for (const auto& a : c->artifacts) EXPECT_TRUE(check_prerequisite_artifact(a)) << a.id;
}

// The text is put together by hand, because a Json object can't hold the same key twice. The first
// entry has kDigestB as its bundle digest and the second kDigestA, so the value found tells which
// entry won, and the size of 1 shows that the other left no pin behind.
TEST(TrustedCatalog, LastOfTwoEqualRuntimeTargetsWins) {
  std::string text = "{\"artifacts\":[],\"runtime\":{\"win-x64\":{\"bundleSha256\":\"" + kDigestB +
                     "\",\"sourceManifestSha256\":\"" + kDigestB + "\"},\"win-x64\":" + pins_json().dump() + "}}";
  auto c = read_trusted_catalog(text);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->runtime.size(), 1u);
  EXPECT_EQ(c->runtime[0].bundleSha256, kDigestA);
}

// One text that must be refused, with the message expected for it.
struct FaultCase {
  // Also becomes part of the gtest test name, so it has to be unique in the table and may hold
  // only letters, digits and underscores.
  const char* name;
  std::string text;
  std::string message;  // empty: the JSON reader's own text, not checked word for word
};

// gtest finds this by argument-dependent lookup and uses it when it reports a parameter. Without
// it a failure would show the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CatalogFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CatalogFaults, GivesItsMessageAndNoCatalog) {
  const auto& tc = GetParam();
  std::string got = error_of(tc.text);
  // Has to come before the message check, which is skipped for the parser's own texts; there this
  // line is what proves that the text was refused.
  ASSERT_NE(got, "<ok>");
  if (!tc.message.empty()) {
    EXPECT_EQ(got, tc.message);
  }
}

// The artifact in it is valid, so an error can only come from the runtime part.
std::string with_runtime(const std::string& runtime_raw) {
  return "{\"artifacts\":[" + artifact_json().dump() + "],\"runtime\":" + runtime_raw + "}";
}

std::string two_artifacts(const Json& a, const Json& b) { return Json{{"artifacts", {a, b}}}.dump(); }

// For size the table separates two kinds of fault. A value that isn't a whole number fitting into
// 64 unsigned bits counts as missing: 18446744073709551616 is 2^64, one above the largest. A
// readable number outside the limits, such as 0 or 2147483649, which is 2^31 + 1, gives the
// invalid artifact message instead.
std::vector<FaultCase> fault_cases() {
  // Each of these copies breaks one digest and leaves the other valid: upper-case letters, 63
  // characters instead of 64, and a number in place of a string.
  Json upper = pins_json();
  upper["bundleSha256"] = std::string(64, 'A');
  Json short_pin = pins_json();
  short_pin["sourceManifestSha256"] = std::string(63, 'a');
  Json number_pin = pins_json();
  number_pin["bundleSha256"] = 5;
  return {
      {"not_json", "{\"artifacts\":[", ""},
      {"trailing_text", "{\"artifacts\":[]} x", ""},
      {"top_level_array", "[]", std::string(kMsgMissingArtifacts)},
      {"no_artifacts", "{\"runtime\":{}}", std::string(kMsgMissingArtifacts)},
      {"artifacts_object", "{\"artifacts\":{}}", std::string(kMsgMissingArtifacts)},
      {"element_string", "{\"artifacts\":[\"runtime\"]}", "missing id"},
      {"id_absent", catalog_with_artifact_member("id", ""), "missing id"},
      {"id_number", catalog_with_artifact_member("id", "7"), "missing id"},
      {"target_absent", catalog_with_artifact_member("target", ""), "missing target"},
      {"url_null", catalog_with_artifact_member("url", "null"), "missing url"},
      {"sha_absent", catalog_with_artifact_member("sha256", ""), "missing sha256"},
      {"license_array", catalog_with_artifact_member("license", "[]"), "missing license"},
      {"size_absent", catalog_with_artifact_member("size", ""), "missing size"},
      {"size_negative", catalog_with_artifact_member("size", "-1"), "missing size"},
      {"size_fraction", catalog_with_artifact_member("size", "1.5"), "missing size"},
      {"size_exponent", catalog_with_artifact_member("size", "1e3"), "missing size"},
      {"size_string", catalog_with_artifact_member("size", "\"12\""), "missing size"},
      {"size_beyond_64_bits", catalog_with_artifact_member("size", "18446744073709551616"), "missing size"},
      {"size_zero", catalog_with_artifact_member("size", "0"), std::string(kMsgInvalidArtifact)},
      {"size_over_2_31", catalog_with_artifact_member("size", "2147483649"), std::string(kMsgInvalidArtifact)},
      {"duplicate", two_artifacts(artifact_json("a"), artifact_json("a")), std::string(kMsgDuplicateTarget)},
      {"malformed_before_duplicate",
       two_artifacts(artifact_json("a"),
                     [&] {
                       // The second artifact repeats id and target and also has size 0, so both
                       // rules apply. The expected message shows that each artifact is checked
                       // before duplicates are looked for.
                       Json j = artifact_json("a");
                       j["size"] = 0;
                       return j;
                     }()),
       std::string(kMsgInvalidArtifact)},
      {"runtime_array", with_runtime("[]"), std::string(kMsgInvalidRuntimePins)},
      {"runtime_target_case", with_runtime("{\"Win-x64\":" + pins_json().dump() + "}"),
       std::string(kMsgInvalidRuntimeTarget)},
      {"runtime_unknown_target", with_runtime("{\"win-arm64\":" + pins_json().dump() + "}"),
       std::string(kMsgInvalidRuntimeTarget)},
      {"runtime_pin_upper_hex", with_runtime("{\"win-x64\":" + upper.dump() + "}"),
       std::string(kMsgInvalidRuntimePins)},
      {"runtime_pin_63_chars", with_runtime("{\"win-x64\":" + short_pin.dump() + "}"),
       std::string(kMsgInvalidRuntimePins)},
      {"runtime_pin_number", with_runtime("{\"win-x64\":" + number_pin.dump() + "}"),
       std::string(kMsgInvalidRuntimePins)},
      {"runtime_value_string", with_runtime("{\"win-x64\":\"x\"}"), std::string(kMsgInvalidRuntimePins)},
      {"runtime_pin_missing_source", with_runtime("{\"win-x64\":{\"bundleSha256\":\"" + kDigestA + "\"}}"),
       std::string(kMsgInvalidRuntimePins)},
      // A good pin first does not rescue a later bad one: no partial catalog.
      {"runtime_second_target_bad",
       with_runtime("{\"darwin-arm64\":" + pins_json().dump() + ",\"win-x64\":" + upper.dump() + "}"),
       std::string(kMsgInvalidRuntimePins)},
  };
}

// The names come from the table instead of gtest's running index, so a failing case can be
// recognised and selected by name.
INSTANTIATE_TEST_SUITE_P(All, CatalogFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An artifact is identified by id and target together, so a is allowed once per target. The added
// version member is skipped without an error.
TEST(TrustedCatalog, SameIdUnderTwoTargetsIsAllowedAndExtraMembersIgnored) {
  Json a = artifact_json("a", "win-x64");
  a["version"] = "1.0";
  auto c = read_trusted_catalog(two_artifacts(a, artifact_json("a", "linux-x64")));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->artifacts.size(), 2u);
}

// The starting point for the artifact cases: it passes as it is, so a refusal after one change is
// due to that change.
PrerequisiteArtifact good_artifact() {
  return {"runtime-win-x64-001", "win-x64", "https://downloads.example.test/v1/win-x64/x.tar.gz", 10, kDigestA,
          "Desktop licence"};
}

// One change to a valid artifact and whether the result is still accepted. The change is a plain
// function pointer, so the lambdas in the table can't capture anything.
struct ArtifactCase {
  const char* name;
  void (*change)(PrerequisiteArtifact&);
  bool ok;
};

void PrintTo(const ArtifactCase& c, std::ostream* os) { *os << c.name; }

class ArtifactChecks : public ::testing::TestWithParam<ArtifactCase> {};

// Every refusal here gives the same message, so the case name is what tells which rule was tried.
// Addresses that can't be parsed at all behave differently and have their own test.
TEST_P(ArtifactChecks, AcceptsOnlyPinnedHttpsArtifacts) {
  PrerequisiteArtifact a = good_artifact();
  GetParam().change(a);
  auto r = check_prerequisite_artifact(a);
  if (GetParam().ok) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, kMsgInvalidArtifact);
  }
}

// Cases come in pairs around the limits: sizes 1 and kMaxArtifactSize pass, 0 and kMaxArtifactSize
// + 1 don't. A bare ? or # is enough for refusal, so the check must notice the delimiter even with
// nothing after it. The licence needs one character that isn't white space; padding around it is
// allowed.
INSTANTIATE_TEST_SUITE_P(
    All, ArtifactChecks,
    ::testing::Values(
        ArtifactCase{"good", [](PrerequisiteArtifact&) {}, true},
        ArtifactCase{"explicit_port", [](PrerequisiteArtifact& a) { a.url = "https://h.test:8443/a.tar.gz"; }, true},
        ArtifactCase{"upper_case_scheme", [](PrerequisiteArtifact& a) { a.url = "HTTPS://h.test/a"; }, true},
        ArtifactCase{"size_2_31", [](PrerequisiteArtifact& a) { a.size = kMaxArtifactSize; }, true},
        ArtifactCase{"size_one", [](PrerequisiteArtifact& a) { a.size = 1; }, true},
        ArtifactCase{"http", [](PrerequisiteArtifact& a) { a.url = "http://h.test/a"; }, false},
        ArtifactCase{"ftp", [](PrerequisiteArtifact& a) { a.url = "ftp://h.test/a"; }, false},
        ArtifactCase{"empty_query", [](PrerequisiteArtifact& a) { a.url = "https://h.test/a?"; }, false},
        ArtifactCase{"query", [](PrerequisiteArtifact& a) { a.url = "https://h.test/a?x=1"; }, false},
        ArtifactCase{"fragment", [](PrerequisiteArtifact& a) { a.url = "https://h.test/a#f"; }, false},
        ArtifactCase{"empty_fragment", [](PrerequisiteArtifact& a) { a.url = "https://h.test/a#"; }, false},
        ArtifactCase{"user", [](PrerequisiteArtifact& a) { a.url = "https://u@h.test/a"; }, false},
        ArtifactCase{"user_password", [](PrerequisiteArtifact& a) { a.url = "https://u:p@h.test/a"; }, false},
        ArtifactCase{"password_only", [](PrerequisiteArtifact& a) { a.url = "https://:p@h.test/a"; }, false},
        ArtifactCase{"id_empty", [](PrerequisiteArtifact& a) { a.id = ""; }, false},
        ArtifactCase{"id_slash", [](PrerequisiteArtifact& a) { a.id = "../x"; }, false},
        ArtifactCase{"id_underscore", [](PrerequisiteArtifact& a) { a.id = "a_b"; }, false},
        ArtifactCase{"target_case", [](PrerequisiteArtifact& a) { a.target = "WIN-X64"; }, false},
        ArtifactCase{"target_unknown", [](PrerequisiteArtifact& a) { a.target = "win-arm64"; }, false},
        ArtifactCase{"size_zero", [](PrerequisiteArtifact& a) { a.size = 0; }, false},
        ArtifactCase{"size_over", [](PrerequisiteArtifact& a) { a.size = kMaxArtifactSize + 1; }, false},
        ArtifactCase{"sha_upper", [](PrerequisiteArtifact& a) { a.sha256 = std::string(64, 'A'); }, false},
        ArtifactCase{"sha_short", [](PrerequisiteArtifact& a) { a.sha256 = std::string(63, 'a'); }, false},
        ArtifactCase{"license_empty", [](PrerequisiteArtifact& a) { a.license = ""; }, false},
        ArtifactCase{"license_ascii_blank", [](PrerequisiteArtifact& a) { a.license = " \t\r\n"; }, false},
        // U+00A0, U+2003 and U+3000 are Unicode white space too.
        ArtifactCase{"license_unicode_blank",
                     [](PrerequisiteArtifact& a) { a.license = "\xC2\xA0\xE2\x80\x83\xE3\x80\x80"; }, false},
        ArtifactCase{"license_padded", [](PrerequisiteArtifact& a) { a.license = "\xC2\xA0 MIT "; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// These have no scheme, no host or no text at all, so parsing fails before the artifact rules can
// be applied. The error kind is the same as for a broken rule, but the message is the parser's and
// must not be empty.
TEST(ArtifactCheck, UnparsableUrlGivesTheParserText) {
  for (const char* url : {"/a", "https://", ""}) {
    PrerequisiteArtifact a = good_artifact();
    a.url = url;
    auto r = check_prerequisite_artifact(a);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_NE(r.error().message, kMsgInvalidArtifact) << url;
    EXPECT_FALSE(r.error().message.empty());
  }
}

// The second entry has the same id and target as the first and a bad digest too, so the message
// reveals which check runs first. The list {a, a} then has only the duplicate left to complain
// about.
TEST(ArtifactCheck, ListChecksArtifactsBeforeDuplicates) {
  PrerequisiteArtifact a = good_artifact();
  PrerequisiteArtifact bad_dup = a;
  bad_dup.sha256 = "x";
  auto r = check_prerequisite_list({a, bad_dup});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMsgInvalidArtifact);
  auto dup = check_prerequisite_list({a, a});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, kMsgDuplicateTarget);
  auto ok = check_prerequisite_list({a});
  ASSERT_TRUE(ok);
  // A list passed in directly has no pins, so the catalog made from it can't be used to look up a
  // runtime.
  EXPECT_TRUE(ok->runtime.empty());
}

// A digest is exactly 64 characters from 0 to 9 and a to f. Lengths 63 and 65 cover both sides of
// the limit, and the g case has the right length but the first letter beyond the hexadecimal ones.
TEST(LowerHexDigest, Rules) {
  EXPECT_TRUE(is_lower_hex_digest(kDigestA));
  EXPECT_TRUE(is_lower_hex_digest(kDigestB));
  EXPECT_FALSE(is_lower_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_lower_hex_digest(""));
}

}  // namespace
}  // namespace vostrel::provisioning
