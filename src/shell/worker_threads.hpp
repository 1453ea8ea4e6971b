// The five long-running worker threads the setup step starts, in their start order, and the one
// way it starts each: as a thread the application owns (platform::app::App::start_thread), asked to
// stop at its Exit and joined at the end of its loop; a thread that cannot start is fatal.
#pragma once

#include <array>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/app/app.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kMicIndicatorWorker = "microphone indicator";
inline constexpr std::string_view kUpdateHealthWorker = "update health";
inline constexpr std::string_view kPortWatchWorker = "port watch";
inline constexpr std::string_view kUiSecretWorker = "UI-secret worker";
inline constexpr std::string_view kStatusWatchWorker = "status watch";
inline constexpr std::array<std::string_view, 5> kWorkerStartOrder{
    kMicIndicatorWorker, kUpdateHealthWorker, kPortWatchWorker, kUiSecretWorker, kStatusWatchWorker};

inline constexpr std::string_view kMsgFailedToSpawnThread = "failed to spawn thread";

// A worker's body: it runs until its stop token asks it to end, and holds the application weakly.
using WorkerBody = std::function<void(std::stop_token)>;
// Starts one worker; `which` is one of the names above (for a test that records the starts).
using StartWorker = std::function<void(std::string_view which, WorkerBody body)>;

// Starts each worker as a thread of the application, named after `which`; panics with "failed
// to spawn thread" when it cannot start. Holds the application weakly.
StartWorker application_workers(const platform::app::App& app);

}  // namespace vostrel::shell
