/*
 * Reads JSON under stricter rules than the nlohmann parser applies by itself, and writes it
 * compactly. The raw bytes are checked first; then a parser callback follows the open containers
 * and throws to stop at a broken rule. The reader turns both that exception and the library's own
 * into error texts.
 */
#include "common/json.hpp"

#include <set>
#include <vector>

#include "common/utf8.hpp"

namespace vostrel::common {
namespace {

// Thrown because returning false from the callback would only discard a value and let parsing go
// on.
struct ReadAbort {
  std::string message;
};

}  // namespace

std::expected<Json, std::string> read_json_strict(std::string_view text, JsonReadOptions options) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in JSON text"));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in JSON text"));

  // One frame per open container: the keys an object has seen, or nothing for an array.
  std::vector<std::optional<std::set<std::string>>> frames;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // depth counts the enclosing containers, 0 for the outermost. With max_depth 2, "[[1]]"
        // passes, while the third bracket of "[[[1]]]" gives 2 + 1 = 3 and is refused.
        if (depth + 1 > options.max_depth)
          throw ReadAbort{"JSON nested deeper than " + std::to_string(options.max_depth) + " levels"};
        if (event == Json::parse_event_t::object_start) frames.emplace_back(std::set<std::string>{});
        else frames.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the innermost object's keys are compared: {"a":{"a":1}} passes, {"a":1,"a":2} does
        // not.
        if (options.reject_duplicate_keys && !frames.empty() && frames.back()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!frames.back()->insert(key).second) throw ReadAbort{"duplicate key \"" + key + "\" in JSON object"};
        }
        break;
      case Json::parse_event_t::value: break;
    }
    return true;
  };

  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return value;
  } catch (const ReadAbort& abort) {
    return std::unexpected(abort.message);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An indent of -1 keeps everything on one line; the strict handler throws on a string that is not
// valid UTF-8.
std::string write_json_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace vostrel::common
