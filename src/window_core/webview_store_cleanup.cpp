#include "window_core/webview_store_cleanup.hpp"

#include "common/app_data_files.hpp"

namespace vostrel::window_core {

std::vector<common::Path> webview_store_paths(const common::Path& profile) {
  const common::Path library = profile / "Library";
  const std::string id(kStoreIdentifier);
  return {library / "WebKit" / id, library / "Caches" / id, library / "HTTPStorages" / id};
}

std::vector<common::Path> delete_paths_keep_failed(const std::vector<common::Path>& paths) {
  std::vector<common::Path> kept;
  for (const auto& path : paths) {
    auto meta = common::symlink_metadata(path);  // the path itself; a link is not followed
    if (!meta) {
      if (meta.error().kind != common::IoErrorKind::NotFound) kept.push_back(path);
      continue;
    }
    // A directory is removed as a tree; anything else (a file, a link) as one entry. The removal
    // never enters a link, so a link's target keeps its content either way.
    if (!common::remove_tree_nofollow(path)) kept.push_back(path);
  }
  return kept;
}

std::vector<common::Path> cleanup_webview_stores(const common::Path& data_folder,
                                                 const std::optional<common::Path>& profile) {
  std::vector<common::Path> candidates{data_folder / std::string(common::kWebViewStoreFolder)};
  if (profile) {
    for (auto& p : webview_store_paths(*profile)) candidates.push_back(std::move(p));
  }
  return delete_paths_keep_failed(candidates);
}

std::vector<common::Path> cleanup_webview_stores_at_setup(const common::Path& data_folder,
                                                          const std::optional<common::Path>& profile) {
  return cleanup_webview_stores(data_folder, profile);
}

std::string kept_stores_note(std::size_t kept) {
  if (kept == 0) return {};
  std::string line(kKeptStoresPrefix);
  line.append(std::to_string(kept)).append(kKeptStoresSuffix).append("\n");
  return line;
}

}  // namespace vostrel::window_core
