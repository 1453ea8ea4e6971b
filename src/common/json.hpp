// The strict JSON reader and the compact writer. Objects keep their keys in byte order.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vostrel::common {

using Json = nlohmann::json;

struct JsonReadOptions {
  int max_depth = 128;                 // nesting deeper than this is refused
  bool reject_duplicate_keys = false;  // otherwise the last of two equal keys wins
};

// Reads one JSON value: nothing but white space after it, no NUL byte anywhere, valid UTF-8,
// nesting at most max_depth. Never throws; the error is a readable text.
std::expected<Json, std::string> read_json_strict(std::string_view text, JsonReadOptions options = {});

// Compact: no white space, no final line feed.
std::string write_json_compact(const Json& value);

}  // namespace vostrel::common
