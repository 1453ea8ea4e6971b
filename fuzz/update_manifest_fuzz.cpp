// Release manifest bodies as an update endpoint might send them: the reader must answer a record
// or an error for any bytes, and a record must write back as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "update/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto release = vostrel::update::updater::release_from_text(body);
  if (release) {
    (void)vostrel::common::write_json_compact(vostrel::update::updater::release_to_json(*release));
    (void)vostrel::update::updater::release_platform_for(*release, "windows-x86_64");
  }
  return 0;
}
