// The RFC 3339 reader and writer, with Python's datetime as an oracle for the texts on which
// Python and the RFC agree (upper-case 'T' and 'Z', no leap second, at most microseconds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

using vostrel::test::run_shell;
using vostrel::test::TempDir;

// Texts go to Python as a JSON list, and one entry per text comes back in the same order:
// milliseconds since 1970, or null where the text is invalid. Both the verdict and the instant
// must then match parse_rfc3339.
TEST(Rfc3339Oracle, InstantAndValidityMatchPython) {
  const std::vector<std::string> texts = {
      "2024-01-02T03:04:05Z",
      "1970-01-01T00:00:00Z",
      "1969-12-31T23:59:59.999Z",
      "2000-02-29T12:00:00+01:00",
      "1900-02-29T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-02-29T23:59:59-23:59",
      "2024-04-31T00:00:00Z",
      "2024-12-31T23:59:59.5+00:00",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999Z",
      "2024-06-15T08:30:00.123456+05:30",
      "2024-06-15T08:30:00-00:00",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00.Z",
      "2024-1-01T00:00:00Z",
      "2024-01-01T00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00Zjunk",
      "2024-01-01T00:00:00.1+14:00",
      "2400-02-29T06:07:08.09-11:30",
  };
  TempDir dir;
  Json table = texts;
  ASSERT_TRUE(write_file(dir / "texts.json", write_json_compact(table)));
  // Python also reads forms the RFC does not have (no offset, "+0100", a bare date, "HH:MM"):
  // the oracle only counts a text as valid when it also has the RFC's shape.
  const char* script =
      "import json,re,sys\n"
      "from datetime import datetime,timezone\n"
      "shape=re.compile(r'^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$')\n"
      "out=[]\n"
      "for t in json.load(open(sys.argv[1])):\n"
      "  try:\n"
      "    if not shape.match(t): raise ValueError\n"
      "    d=datetime.fromisoformat(t)\n"
      "    delta=d-datetime(1970,1,1,tzinfo=timezone.utc)\n"
      "    ms=(delta.days*86400+delta.seconds)*1000+delta.microseconds//1000\n"
      "    out.append(ms)\n"
      "  except ValueError:\n"
      "    out.append(None)\n"
      "print(json.dumps(out))\n";
  // The script rounds towards the past, since Python keeps seconds and microseconds non-negative
  // and lets only the days go below zero. For 1969-12-31T23:59:59.999Z that is -1 day, 86399
  // seconds and 999000 microseconds, so (-86400 + 86399) * 1000 + 999 = -1. rfc3339_unix_ms has to
  // round the same way.
  ASSERT_TRUE(write_file(dir / "oracle.py", script));
  std::string out;
  ASSERT_EQ(run_shell("python3 " + (dir / "oracle.py").string() + " " + (dir / "texts.json").string(), &out), 0) << out;
  auto expected = read_json_strict(out);
  ASSERT_TRUE(expected) << out;
  // The answers are matched to the texts by index alone, so the counts must agree first.
  ASSERT_EQ(expected->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto parsed = parse_rfc3339(texts[i]);
    const Json& want = (*expected)[i];
    if (want.is_null()) {
      EXPECT_FALSE(parsed) << texts[i];
    } else {
      ASSERT_TRUE(parsed) << texts[i] << ": " << parsed.error();
      EXPECT_EQ(rfc3339_unix_ms(*parsed), want.get<std::int64_t>()) << texts[i];
    }
  }
}

// Reading and writing back gives one normal form, not the original text. Letters become upper
// case, and trailing zeros of the fraction go: .120 turns into .12 and .000 vanishes. Digits past
// the ninth are cut without rounding, and a zero offset of either sign becomes Z.
TEST(Rfc3339, WritesBackTheFormRead) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.120+05:30", "2024-01-02T03:04:05.12+05:30"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.123456789123-01:00", "2024-01-02T03:04:05.123456789-01:00"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    auto written = format_rfc3339(*parsed);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.written);
    auto again = parse_rfc3339(*written);
    ASSERT_TRUE(again);
    // Normalising must not move the instant. The comparison is in milliseconds, so digits cut
    // after the ninth cannot matter here.
    EXPECT_EQ(rfc3339_unix_ms(*again), rfc3339_unix_ms(*parsed));
  }
}

// The messages are compared in full, so they are part of what callers can rely on. Second 60 gets
// its own message instead of a plain range error, and a bare date is told apart from a text that
// merely stops before the offset.
TEST(Rfc3339, RefusalsSayWhy) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00+05:60", "offset minute out of range"},  // Python takes it; the RFC does not
      {"2024-01-02", "a date alone is not a date-time: the time and offset are missing"},
      {"2024-01-02T03:04:05", "unexpected end of input, expected the offset"},
      {"2024-02-30T00:00:00Z", "day out of range for the month"},
      {"2024-01-02T23:59:60Z", "leap seconds are not supported"},
      {"2024-01-02 03:04:05Z", "expected 'T' between the date and the time"},
      {"", "unexpected end of input while reading the year"},
      {"2024-01-02T03:04:05+01", "unexpected end of input, expected ':' in the offset"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // An accepted text has no error to compare, so the test stops here in that case.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Rfc3339, WriterRefusesFieldsOutsideTheFormat) {
  OffsetDateTime base;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(OffsetDateTime&);
  };
  // Each change leaves the format by one step where there is a limit to step over: the year 9999
  // would still fit four digits, and 1439 minutes would still be the offset 23:59.
  const Case cases[] = {
      {"five-digit year", [](OffsetDateTime& v) { v.year = 10000; }},
      {"negative year", [](OffsetDateTime& v) { v.year = -1; }},
      {"offset of a day", [](OffsetDateTime& v) { v.offset_minutes = 24 * 60; }},
      {"nanoseconds of a whole second", [](OffsetDateTime& v) { v.nanosecond = 1000000000u; }},
      {"February 30",
       [](OffsetDateTime& v) {
         // Month 2 and day 30 are each within their own range. Only a check of the day against the
         // length of the month can refuse them together.
         v.month = 2;
         v.day = 30;
       }},
  };
  // The unchanged value has to format, otherwise the refusals below would prove nothing about the
  // single field changed.
  ASSERT_TRUE(format_rfc3339(base));
  for (const auto& c : cases) {
    // Work on a copy, so that one case's change does not carry over into the next.
    OffsetDateTime v = base;
    c.change(v);
    auto written = format_rfc3339(v);
    ASSERT_FALSE(written) << c.what;
    // Unlike the reader, the writer gives the same message whichever field is wrong.
    EXPECT_EQ(written.error(), "Failed to format date") << c.what;
  }
}

}  // namespace
}  // namespace vostrel::common
