// The program's version as the build sets it; the only source the version text reaches.
#include "context/app_config.hpp"

#ifndef VOSTREL_VERSION_TEXT
#error "VOSTREL_VERSION_TEXT is set by src/context/CMakeLists.txt from VOSTREL_VERSION"
#endif

namespace vostrel::context {

constexpr std::string_view kVersionText = VOSTREL_VERSION_TEXT;

}  // namespace vostrel::context
