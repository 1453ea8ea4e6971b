#include "shell/worker_threads.hpp"

#include <utility>

#include "common/panic.hpp"
#include "common/thread.hpp"

namespace vostrel::shell {

void start_detached_worker(std::string_view, std::function<void()> body) {
  auto handle = common::spawn_thread(std::string(), 0, std::move(body));
  if (!handle) common::panic(std::string(kMsgFailedToSpawnThread));
  handle->detach();
}

}  // namespace vostrel::shell
