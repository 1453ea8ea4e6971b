// Every start begins with empty web-view stores: the folders in which web views of earlier runs
// kept theirs are deleted before the first window is built. A store that cannot go now is left
// for the next start; the clean-up never stops a start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::window_core {

inline constexpr std::string_view kStoreIdentifier = "com.vostrox.shell";
inline constexpr std::string_view kKeptStoresPrefix = "vostrel: ";
inline constexpr std::string_view kKeptStoresSuffix =
    " old window store(s) could not be deleted yet; the next start tries again";

// The three stores under "Library" in the profile folder: "WebKit", "Caches", "HTTPStorages".
std::vector<common::Path> webview_store_paths(const common::Path& profile);
// Deletes each path without ever following a link; answers those still there, in input order.
std::vector<common::Path> delete_paths_keep_failed(const std::vector<common::Path>& paths);
// The four candidates (the three profile ones only with a profile folder); answers those kept.
std::vector<common::Path> cleanup_webview_stores(const common::Path& data_folder,
                                                 const std::optional<common::Path>& profile);
// The bootstrap application's entry: the same steps and the same answer.
std::vector<common::Path> cleanup_webview_stores_at_setup(const common::Path& data_folder,
                                                          const std::optional<common::Path>& profile);
// The standard-error line for kept stores, line feed included; empty when none was kept.
std::string kept_stores_note(std::size_t kept);

}  // namespace vostrel::window_core
