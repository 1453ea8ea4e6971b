// The strict JSON reader over arbitrary bytes: it must refuse or accept without a fault, and what
// it accepts must survive the compact writer and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vostrel::common;
  if (size == 0) return 0;
  // The first byte picks the options so that both duplicate-key rules and small depth limits run.
  JsonReadOptions options;
  options.reject_duplicate_keys = (data[0] & 1) != 0;
  options.max_depth = (data[0] & 2) ? 128 : 1 + (data[0] >> 2) % 8;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto value = read_json_strict(text, options);
  if (!value) {
    if (value.error().empty()) std::abort();
    return 0;
  }
  // Numbers that overflow a double come back out as null, so the written form is compared only
  // after one round: from then on writing and reading must be a fixed point.
  std::string once = write_json_compact(*value);
  auto again = read_json_strict(once, JsonReadOptions{.max_depth = 128, .reject_duplicate_keys = true});
  if (!again) std::abort();
  std::string twice = write_json_compact(*again);
  auto third = read_json_strict(twice);
  if (!third || write_json_compact(*third) != twice) std::abort();
  return 0;
}
