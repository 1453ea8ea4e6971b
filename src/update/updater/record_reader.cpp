/*
 * Checks JSON values for the record readers and words their errors. Each read function tests the
 * type first and returns the value or a message, which invalid_type builds around describe_value.
 * For an object, match_object_fields comes first: it returns pointers into the caller's JSON,
 * which must outlive them, and the caller then applies the read functions to those.
 */
#include "update/updater/record_reader.hpp"

namespace vostrel::update::updater::reader {

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The replace handler matters: by default dump throws on text that is not valid UTF-8, and
    // building an error message must not fail itself.
    case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

Read<std::vector<const Json*>> match_object_fields(const Json& object, const std::vector<FieldName>& fields) {
  std::vector<const Json*> found(fields.size(), nullptr);
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldName& f = fields[i];
      // A field without another name is compared by its name alone; otherwise a member with an
      // empty key would match it.
      if (it.key() != f.name && (f.other.empty() || it.key() != f.other)) continue;
      // A null member also leaves a non-null pointer, so {"version": null, "name": "1.0.0"} counts
      // as a duplicate `version`.
      if (found[i] != nullptr) return std::unexpected(duplicate_field(f.name));
      found[i] = &it.value();
      break;
    }
  }
  return found;
}

Read<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// A text that is no URL gives the URL reader's own message, without the name of the field.
Read<common::Url> read_url(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  auto url = common::parse_url(value.get_ref<const std::string&>());
  if (!url) return std::unexpected(url.error());
  return *url;
}

// The first element that is not text ends the read, and the message describes that element without
// its position. An empty array gives an empty list.
Read<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& element : value) {
    auto text = read_string(element);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace vostrel::update::updater::reader
