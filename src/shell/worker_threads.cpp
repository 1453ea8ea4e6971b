/*
 * Turns an application into a starter that runs each worker body on an application thread; the
 * weak handle is locked at every call, and an application already gone panics like a failed start.
 */
#include "shell/worker_threads.hpp"

#include <string>
#include <utility>

#include "common/panic.hpp"

namespace vostrel::shell {

StartWorker application_workers(const platform::app::App& app) {
  return [weak = platform::app::WeakApp(app)](std::string_view which, WorkerBody body) {
    auto held = weak.lock();
    auto started = held ? held->start_thread(std::string(which), std::move(body))
                        : std::expected<void, std::string>(std::unexpected(std::string("the application has ended")));
    if (!started) common::panic(std::string(kMsgFailedToSpawnThread) + ": " + started.error());
  };
}

}  // namespace vostrel::shell
