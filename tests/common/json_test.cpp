/*
 * Checks the strict JSON reader and the compact writer, mostly by feeding text in and comparing
 * the value, the rewritten text or a key word of the error. The cases cover the depth limit,
 * malformed input and the optional refusal of duplicate keys.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vostrel::common {
namespace {

// Builds balanced empty arrays: nested(2) is "[[]]", so the depth equals the argument.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, AcceptsValuesAndKeepsKeysInByteOrder) {
  auto v = read_json_strict(" {\"b\":1,\"a\":[true,null,\"\xc3\xa9\"],\"B\":2.5}\n\t");
  ASSERT_TRUE(v) << v.error();
  // Upper case sorts first by byte value: 'B' is 0x42, 'a' is 0x61. The bytes of é come back
  // unescaped.
  EXPECT_EQ(write_json_compact(*v), "{\"B\":2.5,\"a\":[true,null,\"\xc3\xa9\"],\"b\":1}");
}

TEST(StrictJson, NestingLimitIs128) {
  EXPECT_TRUE(read_json_strict(nested(128)));
  auto deep = read_json_strict(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("128"), std::string::npos);
  std::string objects;
  // Objects count towards the same limit as arrays, so 129 of them must fail too.
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(read_json_strict(objects));
}

TEST(StrictJson, RefusesMalformedInput) {
  struct Case {
    const char* name;
    // A std::string with an explicit length keeps embedded NUL bytes, where a C string would end
    // early.
    std::string text;
  } cases[] = {
      {"trailing bytes", "{} x"},
      {"second value", "1 2"},
      {"empty", ""},
      {"only space", "   "},
      {"NUL inside string", std::string("\"a\0b\"", 5)},
      {"NUL after value", std::string("{}\0", 3)},
      {"invalid UTF-8 in string", "\"\xff\""},
      {"overlong UTF-8", "\"\xc0\xaf\""},
      {"lone surrogate bytes", "\"\xed\xa0\x80\""},
      {"truncated", "{\"a\":"},
      {"comment", "/* x */ {}"},
      {"single quotes", "{'a':1}"},
      {"trailing comma", "[1,]"},
      {"control char in string", "\"a\x01\""},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_json_strict(c.text)) << c.name;
}

TEST(StrictJson, DuplicateKeysOnlyRefusedWhenAsked) {
  const char* text = "{\"a\":1,\"b\":{\"a\":2,\"a\":3}}";
  auto lenient = read_json_strict(text);
  ASSERT_TRUE(lenient);
  // Without the option the last of the repeated keys wins, here 3 over 2.
  EXPECT_EQ((*lenient)["b"]["a"], 3);
  auto strict = read_json_strict(text, {.max_depth = 128, .reject_duplicate_keys = true});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().find("duplicate"), std::string::npos);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(read_json_strict("[{\"a\":1},{\"a\":2}]", {.max_depth = 128, .reject_duplicate_keys = true}));
}

TEST(StrictJson, CompactWriterHasNoWhiteSpaceOrFinalLineFeed) {
  Json v = {{"active", "runtime-x"}, {"previous", nullptr}, {"list", {1, 2}}};
  EXPECT_EQ(write_json_compact(v), "{\"active\":\"runtime-x\",\"list\":[1,2],\"previous\":null}");
}

}  // namespace
}  // namespace vostrel::common
