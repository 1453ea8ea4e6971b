/*
 * Runs percent_decode over a table of inputs and compares the exact bytes, valid UTF-8 or not.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/percent_decode.hpp"

namespace vostrel::common {
namespace {

using namespace std::string_literals;

// Decoding is a single pass: "%2541" gives "%41", not "A". A '%' without two hex digits stays, and
// reading resumes right after it, so "%4%41" gives "%4A".
TEST(PercentDecode, DecodesEscapesAndKeepsInvalidOnes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"%41", "A"},         {"%4", "%4"},         {"%", "%"},
      {"%%41", "%A"},       {"%zz", "%zz"},       {"%4g", "%4g"},
      {"a%2fb", "a/b"},     {"%00", "\0"s},       {"%C3%a9", "é"},
      {"+", "+"},           {"%ff", "\xff"},      {"%41%", "A%"},
      {"%2541", "%41"},     {"plain", "plain"},   {"", ""},
      {"%4%41", "%4A"},     {"%g1%1g", "%g1%1g"}, {"%e2%82", "\xe2\x82"},
      {"a%20b%20", "a b "}, {"%%%", "%%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << "input " << c.in;
}

}  // namespace
}  // namespace vostrel::common
