// The page API scripts every web view gets as initialization scripts of its top document, in
// list order, after the framework's bridge script (`__VOSTREL_IPC__`, src/platform/app/app.hpp):
// the core API (`__VOSTREL__.core.invoke`, `__VOSTREL__.event.listen`/`once`/`unlisten`/`emit`/
// `emitTo`) and the updater's wrapper (`__VOSTREL__.updater.check`). The sources are
// src/context/scripts/*.js; the build embeds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::context {

inline constexpr std::string_view kPageApiGlobal = "__VOSTREL__";

// The embedded sources.
std::string_view core_page_api_script();
std::string_view updater_page_api_script();

// Both scripts, core first.
std::vector<std::string> page_api_scripts();

}  // namespace vostrel::context
