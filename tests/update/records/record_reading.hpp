// For the tests of the updater's records read from JSON: a test's JSON literal, and the table of
// bodies a reader refuses, each with the reader's message byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/json.hpp"

namespace vostrel::update::updater::test_records {

// The literal as JSON; one that does not read fails the test (and gives null).
inline common::Json parse(const char* text) {
  auto value = common::read_json_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : common::Json();
}

struct Refusal {
  const char* name;
  const char* json;
  const char* message;
};

// `read` (a record's reader over JSON) refuses every body with its message.
template <class Read>
void expect_refusals(std::span<const Refusal> cases, Read read) {
  for (const auto& c : cases) {
    auto record = read(parse(c.json));
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), c.message) << c.name;
  }
}

}  // namespace vostrel::update::updater::test_records
