// The port watch's pause between passes and the one wake that cuts it short. The port watch
// registers itself once at its start; from then on the quick unlock's end unparks it. An unpark
// that comes during a pass is kept, so the next park returns at once; before the registration an
// unpark does nothing. The pause runs on the injected clock in slices of 100 ms, so a fake clock
// drives it and a wake is seen within one slice.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/clock.hpp"

namespace vostrel::shell {

class PortWatchWake {
 public:
  // The port watch's thread, once; later calls change nothing.
  void register_port_watch();
  bool registered() const;
  // Ends the current or the next park; nothing before the registration.
  void unpark();
  // Pauses for at most `bound` on `clock`; answers whether an unpark ended it early. A stop asked
  // for ends the pause at once (answering false).
  bool park(common::Clock& clock, std::chrono::nanoseconds bound, std::stop_token stop = {});

 private:
  mutable std::mutex mutex_;
  bool registered_ = false;
  bool token_ = false;
};

}  // namespace vostrel::shell
