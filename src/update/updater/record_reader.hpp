// Shared parts of the updater's record readers: the standard reader messages (wrong type,
// missing or duplicate field, invalid length, unknown variant) and the field bookkeeping of
// records that accept an object or an array read by position.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/url.hpp"

namespace vostrel::update::updater::reader {

using common::Json;

template <class T>
using Read = std::expected<T, std::string>;

// "null", "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_value(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);

// One field of a record: its name, and the other accepted name (empty when none).
struct FieldName {
  std::string_view name;
  std::string_view other;
};

// Matches the members of an object against the fields: for each field the member's value or
// nothing. A field met under both names is a duplicate named by its first spelling. Unknown
// keys are skipped.
Read<std::vector<const Json*>> match_object_fields(const Json& object, const std::vector<FieldName>& fields);

Read<bool> read_bool(const Json& value);
Read<std::string> read_string(const Json& value);
// A JSON text that the URL reader accepts as an absolute URL; otherwise its message.
Read<common::Url> read_url(const Json& value);
Read<std::vector<std::string>> read_string_list(const Json& value);

}  // namespace vostrel::update::updater::reader
