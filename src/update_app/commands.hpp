// The updater's page commands "check", "download", "install" and "download_and_install": their
// arguments, answers, download events, the resources they keep in the calling web view's table
// between calls, and the installer launch they end in. The permission grant of this build gives
// no window these commands; they answer as below for a window that holds a grant. Tests point the
// requests and the launch elsewhere by managing an UpdateNetwork and a LaunchEnvironment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/app/app.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update_app {

// The answer of "check" when an update is found.
struct UpdateMetadata {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // RFC 3339
  std::optional<std::string> body;  // the release notes
  common::Json raw_json;
};

enum class DownloadEventKind { Started, Progress, Finished };

struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

// The package bytes a "download" verified, kept for "install".
struct DownloadedBytes {
  std::string bytes;
};

inline constexpr const char* kUpdateResourceType = "vostrel::update::updater::Update";
inline constexpr const char* kBytesResourceType = "vostrel::update::updater::DownloadedBytes";

// {"rid":…,"currentVersion":…,"version":…,"date":…,"body":…,"rawJson":…} in this order.
std::string update_metadata_json(const UpdateMetadata& metadata);
// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
std::string download_event_json(const DownloadEvent& event);
common::Json download_event_value(const DownloadEvent& event);

// Starts the command's body on a thread of its own and reports the call handled, for the four
// names; any other name is not handled.
bool updater_invoke_handler(platform::app::App& app, platform::app::Invoke& invoke);

}  // namespace vostrel::update_app
