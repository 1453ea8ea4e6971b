#include "context/page_api.hpp"

namespace vostrel::context {

// Made by the build from scripts/core.js and scripts/updater.js.
extern const std::string_view kCorePageApiSource;
extern const std::string_view kUpdaterPageApiSource;

std::string_view core_page_api_script() { return kCorePageApiSource; }
std::string_view updater_page_api_script() { return kUpdaterPageApiSource; }

std::vector<std::string> page_api_scripts() {
  return {std::string(kCorePageApiSource), std::string(kUpdaterPageApiSource)};
}

}  // namespace vostrel::context
