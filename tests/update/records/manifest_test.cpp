// The release manifest record: both location forms, the version's 'v' rule, the date, and the
// reader's messages byte for byte; a manifest body that is not sound JSON never crashes.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "record_reading.hpp"
#include "update/updater/manifest.hpp"

namespace vostrel::update::updater {
namespace {

using common::Json;

using test_records::parse;

// Already in normal form, so the parsed URL's href can be compared with it unchanged.
constexpr const char* kUrl = "https://dl.example.net/app-1.2.3.zip";

// Without `platforms`, the top-level `url` and `signature` become the one location, held in `data`
// as a ReleaseManifestPlatform rather than a PlatformMap.
TEST(ReleaseManifest, SingleLocationForm) {
  auto release =
      release_from_json(parse(R"({"version":"1.2.3","url":"https://dl.example.net/app-1.2.3.zip","signature":"SIG"})"));
  // ASSERT rather than EXPECT, because the lines below dereference the release, which holds no
  // value after a refusal.
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(common::semver_to_string(release->version), "1.2.3");
  EXPECT_FALSE(release->notes);
  EXPECT_FALSE(release->pub_date);
  // get_if gives null when `data` holds the other form, so the pointer is checked before it is
  // used.
  auto single = std::get_if<ReleaseManifestPlatform>(&release->data);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->url.href, kUrl);
  EXPECT_EQ(single->signature, "SIG");
  // Every target finds the single location.
  auto any = release_platform_for(*release, "windows-x86_64");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->signature, "SIG");
}

// `name` stands in for `version` and loses its leading v. Once `platforms` is an object it decides
// the form: the top-level `url` is ignored, and no top-level `signature` is needed. Unknown fields
// are skipped both at the top and inside an entry.
TEST(ReleaseManifest, PerTargetFormWithOneTarget) {
  auto release = release_from_json(parse(R"({
    "name": "v2.0.0-rc.1", "notes": "Fixes", "pub_date": "2026-03-04T05:06:07.5+01:00",
    "platforms": {"windows-x86_64": {"url": "https://dl.example.net/a.zip", "signature": "S1", "extra": 1}},
    "url": "https://dl.example.net/ignored.zip", "unknown": true
  })"));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(common::semver_to_string(release->version), "2.0.0-rc.1");
  EXPECT_EQ(release->notes, "Fixes");
  ASSERT_TRUE(release->pub_date);
  // 05:06:07.5 at +01:00 is 04:06:07.5 UTC, which is 1772597167.5 seconds after the epoch; the
  // half second must survive as the final 500 ms.
  EXPECT_EQ(common::rfc3339_unix_ms(*release->pub_date), 1772597167500);
  auto map = std::get_if<PlatformMap>(&release->data);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("windows-x86_64").signature, "S1");
  EXPECT_TRUE(release_platform_for(*release, "windows-x86_64"));
  // A target missing from the map finds nothing, even though this body also has a top-level `url`.
  EXPECT_FALSE(release_platform_for(*release, "linux-x86_64"));
  // Writing gives the record, not the body it came from: `name` comes out as `version` without its
  // v, the ignored fields are gone, and the keys are in alphabetical order. The date keeps its own
  // offset and fraction instead of being turned into UTC.
  EXPECT_EQ(
      common::write_json_compact(release_to_json(*release)),
      R"({"notes":"Fixes","platforms":{"windows-x86_64":{"signature":"S1","url":"https://dl.example.net/a.zip"}},)"
      R"("pub_date":"2026-03-04T05:06:07.5+01:00","version":"2.0.0-rc.1"})");
}

TEST(ReleaseManifest, AcceptedVariants) {
  struct Case {
    const char* name;
    const char* json;
    // The version as written back after reading, so "vv2.0.0" is expected as "2.0.0": more than
    // one leading v is dropped.
    const char* version;
  };
  // A null `platforms` counts as absent and leaves the single form, while an empty object selects
  // the per-target form and so needs no `url`. In the array form the position names the field:
  // version first, url and signature last, and the three optional fields between them as nulls.
  const Case cases[] = {
      {"v prefix", R"({"version":"v1.2.3","url":"https://a.example.net/x","signature":"s"})", "1.2.3"},
      {"many v", R"({"version":"vv2.0.0","url":"https://a.example.net/x","signature":"s"})", "2.0.0"},
      {"notes and date null",
       R"({"version":"1.0.0","notes":null,"pub_date":null,"url":"https://a.example.net/x","signature":"s"})", "1.0.0"},
      {"platforms null, single form",
       R"({"version":"1.0.0","platforms":null,"url":"https://a.example.net/x","signature":"s"})", "1.0.0"},
      {"empty platforms is the per-target form", R"({"version":"1.0.0","platforms":{}})", "1.0.0"},
      {"date with Z",
       R"({"version":"1.0.0","pub_date":"2024-01-02T03:04:05Z","url":"https://a.example.net/x","signature":"s"})",
       "1.0.0"},
      {"array form", R"(["1.0.0+b.7",null,null,null,"https://a.example.net/x","s"])", "1.0.0+b.7"},
      {"entry in array form", R"({"version":"1.0.0","platforms":{"t":["https://a.example.net/x","s"]}})", "1.0.0"},
  };
  for (const auto& c : cases) {
    auto release = release_from_json(parse(c.json));
    // Stops the whole test at the first refused row, since the next line reads the release's
    // version.
    ASSERT_TRUE(release) << c.name << ": " << release.error();
    EXPECT_EQ(common::semver_to_string(release->version), c.version) << c.name;
  }
}

// Some bodies have more than one thing wrong, so the table fixes which message wins as well as its
// wording. For example, `{"version":1}` also lacks a `url`, but the wrong type is reported.
TEST(ReleaseManifest, ReaderMessages) {
  // `version` and `name` fill the same field, so giving both is a duplicate even when they agree.
  // A missing location is worded differently at the top level ("was not set on the updater
  // response") and inside an entry ("missing field"). One incomplete entry refuses the whole
  // manifest, even beside a complete one.
  const test_records::Refusal cases[] = {
      {"null", "null", "invalid type: null, expected struct InnerRemoteRelease"},
      {"a number", "7", "invalid type: integer `7`, expected struct InnerRemoteRelease"},
      {"no version", R"({"url":"https://a.example.net/x","signature":"s"})", "missing field `version`"},
      {"version and name", R"({"version":"1.0.0","name":"1.0.0","url":"https://a.example.net/x","signature":"s"})",
       "duplicate field `version`"},
      {"version a number", R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {"short version", R"({"version":"1.2","url":"https://a.example.net/x","signature":"s"})",
       "unexpected end of input while parsing minor version number"},
      {"upper-case V", R"({"version":"V1.2.3","url":"https://a.example.net/x","signature":"s"})",
       "unexpected character 'V' while parsing major version number"},
      {"no url", R"({"version":"1.0.0","platforms":null,"signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"null url before missing signature", R"({"version":"1.0.0","url":null})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.0.0","url":"https://a.example.net/x"})",
       "the `signature` field was not set on the updater response"},
      {"bare date", R"({"version":"1.0.0","pub_date":"2024-01-02","url":"https://a.example.net/x","signature":"s"})",
       "invalid value for `pub_date`: a date alone is not a date-time: the time and offset are missing"},
      {"impossible date",
       R"({"version":"1.0.0","pub_date":"2023-02-29T00:00:00Z","url":"https://a.example.net/x","signature":"s"})",
       "invalid value for `pub_date`: day out of range for the month"},
      {"date a number", R"({"version":"1.0.0","pub_date":20240102})",
       "invalid type: integer `20240102`, expected a string"},
      {"notes a list", R"({"version":"1.0.0","notes":[]})", "invalid type: sequence, expected a string"},
      {"signature a boolean", R"({"version":"1.0.0","url":"https://a.example.net/x","signature":true})",
       "invalid type: boolean `true`, expected a string"},
      {"platforms a list", R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
      {"entry without signature beside a complete one",
       R"({"version":"1.0.0","platforms":{"a":{"url":"https://a.example.net/x","signature":"s"},"b":{"url":"https://a.example.net/y"}}})",
       "missing field `signature`"},
      {"entry without url", R"({"version":"1.0.0","platforms":{"a":{"signature":"s"}}})", "missing field `url`"},
      {"entry a text", R"({"version":"1.0.0","platforms":{"a":"x"}})",
       "invalid type: string \"x\", expected struct ReleaseManifestPlatform"},
      {"entry array too short", R"({"version":"1.0.0","platforms":{"a":["https://a.example.net/x"]}})",
       "invalid length 1, expected struct ReleaseManifestPlatform with 2 elements"},
      {"array form too short", R"(["1.0.0",null,null,null,"https://a.example.net/x"])",
       "invalid length 5, expected struct InnerRemoteRelease with 6 elements"},
      {"array form too long", R"(["1.0.0",null,null,null,"https://a.example.net/x","s",1])",
       "invalid length 7, expected struct InnerRemoteRelease with 6 elements"},
  };
  // Every body here must be sound JSON, because expect_refusals parses it before calling the
  // reader and a text that does not parse fails the test.
  test_records::expect_refusals(cases, [](const Json& json) { return release_from_json(json); });
}

// The expected message is taken from parse_url itself, so this test checks that the manifest
// reader passes it on unchanged, whatever its wording.
TEST(ReleaseManifest, UnreadableUrlGivesTheUrlReadersMessage) {
  auto url = common::parse_url("https://");
  // Checked first because error() may only be read when the result holds no value.
  ASSERT_FALSE(url);
  auto release = release_from_json(parse(R"({"version":"1.0.0","url":"https://","signature":"s"})"));
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), url.error());
}

// These bodies go in as raw text through release_from_text, so the size cap and the JSON reading
// are tested along with the record.
TEST(ReleaseManifest, BodiesThatAreNotSoundJson) {
  // The 200 opening brackets are matched by 200 closing ones, so the depth is the only thing wrong
  // with it as JSON.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The notes alone fill the cap, so the keys and quotes around them push the body over it.
  std::string big = R"({"version":"1.0.0","notes":")" + std::string(kManifestMaxBytes, 'a') + R"("})";
  struct Case {
    const char* name;
    // A std::string, since a body may contain a NUL. That row passes its length, 20, because a
    // string built from the bare pointer would end after the 17 characters before the NUL.
    std::string body;
  };
  const Case cases[] = {
      {"nested past the limit", deep},
      {"over the size cap", big},
      {"repeated key", R"({"version":"1.0.0","version":"2.0.0","url":"https://a.example.net/x","signature":"s"})"},
      {"invalid UTF-8", std::string("{\"version\":\"1.0.0\",\"notes\":\"\xff\"}")},
      {"trailing text", R"({"version":"1.0.0"} x)"},
      {"empty", ""},
      {"NUL byte", std::string("{\"version\":\"1.0.0\0\"}", 20)},
  };
  for (const auto& c : cases) {
    auto release = release_from_text(c.body);
    ASSERT_FALSE(release) << c.name;
    // Outside the size cap the wording is left open; a refusal only has to say something.
    EXPECT_FALSE(release.error().empty()) << c.name;
  }
  // The oversized body also lacks a `url`, so only the exact text proves that the cap refused it.
  // 2097152 is 2 * 1024 * 1024.
  EXPECT_EQ(release_from_text(big).error(), "update metadata larger than 2097152 bytes");
  // A small, sound body must pass through the same function, or a reader that refused everything
  // would satisfy the rows above.
  auto good = release_from_text(R"({"version":"1.0.0","url":"https://a.example.net/x","signature":"s"})");
  ASSERT_TRUE(good) << good.error();
}

}  // namespace
}  // namespace vostrel::update::updater
