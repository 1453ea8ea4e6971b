// The five long-running worker threads the setup step starts, in their start order, and the one
// way it starts each: detached, default stack, no name; a thread that cannot start is fatal.
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace vostrel::shell {

inline constexpr std::string_view kMicIndicatorWorker = "microphone indicator";
inline constexpr std::string_view kUpdateHealthWorker = "update health";
inline constexpr std::string_view kPortWatchWorker = "port watch";
inline constexpr std::string_view kUiSecretWorker = "UI-secret worker";
inline constexpr std::string_view kStatusWatchWorker = "status watch";
inline constexpr std::array<std::string_view, 5> kWorkerStartOrder{
    kMicIndicatorWorker, kUpdateHealthWorker, kPortWatchWorker, kUiSecretWorker, kStatusWatchWorker};

inline constexpr std::string_view kMsgFailedToSpawnThread = "failed to spawn thread";

// Starts one worker; `which` is one of the names above (for a test that records the starts).
using StartWorker = std::function<void(std::string_view which, std::function<void()> body)>;

// Detached, default stack, no name; panics with "failed to spawn thread" when it cannot start.
void start_detached_worker(std::string_view which, std::function<void()> body);

}  // namespace vostrel::shell
