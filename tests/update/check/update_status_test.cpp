// The update status record: reading bad versions, adding one (order, the cap of 20, other members
// kept, compact with sorted keys), the write through a temporary file, and the update-status text.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/update_status.hpp"

namespace vostrel::update {
namespace {

// The ok column keeps an empty list apart from an unreadable one. Both hold no versions, but only
// the second is an error.
TEST(UpdateStatus, ReadingBadVersions) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool ok;
    BadVersions list;
  };
  const Case cases[] = {
      {"no record", std::nullopt, true, {}},
      {"no member", R"({"state":"baseline"})", true, {}},
      {"null member", R"({"bad_versions":null})", true, {}},
      {"invalid entries skipped", R"({"bad_versions":["1.2.0",7,"1.3.0",".x",""]})", true, {"1.2.0", "1.3.0"}},
      {"member is a text", R"({"bad_versions":"1.2.0"})", false, {}},
      {"not an object", R"(["1.2.0"])", false, {}},
      {"not JSON", "{", false, {}},
  };
  for (const auto& c : cases) {
    auto list = bad_versions_from_status(c.text);
    EXPECT_EQ(list.has_value(), c.ok) << c.name;
    if (list) {
      EXPECT_EQ(*list, c.list) << c.name;
    }
    // An unreadable list makes every version bad.
    EXPECT_EQ(version_is_bad(list, "9.9.9"), !c.ok) << c.name;
  }
}

// Results are compared as whole strings, so key order and spacing count as much as the values.
TEST(UpdateStatus, AddingABadVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* version;
    const char* expected;
  };
  // In the second case 1.2.0 is already listed: its old place is given up, the 7 is dropped, and
  // 1.2.0 goes in again at the end, giving 1.3.0, 1.2.0. A record that is an object gains no
  // default members; those appear only when there is no usable record.
  const Case cases[] = {
      {"no record", std::nullopt, "1.3.0",
       R"({"attempts":0,"bad_versions":["1.3.0"],"running":"baseline","state":"baseline","version":null})"},
      {"moved to the end, invalid entry dropped", R"({"bad_versions":["1.2.0",7,"1.3.0"]})", "1.2.0",
       R"({"bad_versions":["1.3.0","1.2.0"]})"},
      {"other members kept", R"({"runtime_note":{"b":1,"a":[2]},"state":"applied","bad_versions":[]})", "2.0.0",
       R"({"bad_versions":["2.0.0"],"runtime_note":{"a":[2],"b":1},"state":"applied"})"},
      {"member not a list is replaced", R"({"bad_versions":"x","state":"confirmed"})", "1.0.0",
       R"({"bad_versions":["1.0.0"],"state":"confirmed"})"},
      {"not an object: the default record", "[1,2]", "1.0.0",
       R"({"attempts":0,"bad_versions":["1.0.0"],"running":"baseline","state":"baseline","version":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_bad_version(c.text, c.version), c.expected) << c.name;
  // An indented record reads as well as a compact one.
  const std::string indented = "{\n  \"bad_versions\": [\n    \"1.2.0\"\n  ],\n  \"state\": \"applied\"\n}\n";
  EXPECT_EQ(bad_versions_from_status(indented), BadVersions{"1.2.0"});
  // The result comes out compact, whatever the layout of the input.
  EXPECT_EQ(add_bad_version(std::string("{\n  \"bad_versions\": [\n    \"1.2.0\"\n  ]\n}"), "1.3.0"),
            R"({"bad_versions":["1.2.0","1.3.0"]})");

  std::string record = R"({"bad_versions":[]})";
  // Versions 1.0.0 to 1.0.19 fill the list to its 20 places. 2.0.0 would be the 21st, so the
  // oldest, 1.0.0, falls out and 1.0.1 becomes the front.
  for (int i = 0; i < 20; ++i) record = add_bad_version(record, "1.0." + std::to_string(i));
  record = add_bad_version(record, "2.0.0");
  auto list = bad_versions_from_status(record);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front(), "1.0.1");
  EXPECT_EQ(list->back(), "2.0.0");
}

TEST(UpdateStatus, RecordingOnDisk) {
  test::TempDir dir;
  const common::Path file = dir / "update-status.json";
  // The folder exists but has no record yet, which reads as an empty list and not as an error.
  EXPECT_EQ(read_bad_versions(dir.path()), BadVersions{});
  ASSERT_TRUE(record_bad_version(dir.path(), "1.3.0"));
  EXPECT_EQ(*common::read_file(file),
            R"({"attempts":0,"bad_versions":["1.3.0"],"running":"baseline","state":"baseline","version":null})");
  // Already listed: the file is not written again.
  ASSERT_TRUE(common::write_file(file, R"({"bad_versions":["1.3.0"], "kept": "as written"})"));
  ASSERT_TRUE(record_bad_version(dir.path(), "1.3.0"));
  // The space after the comma serves as a marker: a rewrite would have produced compact text
  // without it.
  EXPECT_EQ(*common::read_file(file), R"({"bad_versions":["1.3.0"], "kept": "as written"})");
  ASSERT_TRUE(record_bad_version(dir.path(), "1.4.0"));
  // A version not yet listed does cause a rewrite, so the marker space is gone while the other
  // member stays.
  EXPECT_EQ(*common::read_file(file), R"({"bad_versions":["1.3.0","1.4.0"],"kept":"as written"})");
  EXPECT_EQ(read_bad_versions(dir.path()), (BadVersions{"1.3.0", "1.4.0"}));
  // No temporary file is left beside the record.
  int entries = 0;
  // Counted before the link below is created in the same folder, since that would be a second
  // entry.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  // An app-data folder that is not there, or a link in its place, takes no list.
  const auto missing = record_bad_version(dir / "missing", "1.5.0");
  ASSERT_FALSE(missing);
  // The missing folder is reported to the caller and not created on the way.
  EXPECT_EQ(missing.error().kind, common::IoErrorKind::NotFound);
  // The link leads to the folder that was written to without trouble above, so the refusal can
  // only be due to the link. The list read afterwards shows that 1.5.0 did not get through it.
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked");
  EXPECT_FALSE(record_bad_version(dir / "linked", "1.5.0"));
  EXPECT_EQ(read_bad_versions(dir.path()), (BadVersions{"1.3.0", "1.4.0"}));

  // A record that is not UTF-8 cannot be read: every version counts as bad.
  ASSERT_TRUE(common::write_file(file, "{\"bad_versions\":[\"\xff\"]}"));
  // The byte 0xFF occurs nowhere in valid UTF-8. The read must fail here and not give an empty
  // list, because an empty list would let 5.0.0 pass as good.
  EXPECT_FALSE(read_bad_versions(dir.path()));
  EXPECT_TRUE(version_is_bad(read_bad_versions(dir.path()), "5.0.0"));
}

// The state must be a text inside an object named update, and it is matched with its exact case:
// "baseline" has a text of its own, "Baseline" does not. Everything else, even an empty status,
// falls back to the unavailable text.
TEST(UpdateStatus, TrayText) {
  struct Case {
    const char* status;
    const char* text;
  };
  const Case cases[] = {
      {R"({"update":{"state":"applied"}})", "Update health check pending"},
      {R"({"update":{"state":"rolled-back"}})", "Update rolled back"},
      {R"({"update":{"state":"confirmed"}})", "Update confirmed"},
      {R"({"update":{"state":"baseline"}})", "No update installed yet"},
      {R"({"update":{"state":"Baseline"}})", "Update status unavailable"},
      {R"({"update":{"state":"Applied"}})", "Update status unavailable"},
      {R"({"update":{"state":1}})", "Update status unavailable"},
      {R"({"update":"applied"})", "Update status unavailable"},
      {R"({"services":{}})", "Update status unavailable"},
      {"", "Update status unavailable"},
      {"not json", "Update status unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_status_item_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace vostrel::update
