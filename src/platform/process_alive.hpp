// Whether some other process, known only by its id, still runs.
#pragma once

#include <cstdint>

namespace vostrel::platform {

// False for the id 0 and ids beyond the system's range; true when the process exists, also when we
// may not signal it (it belongs to another user); false when it is gone or has ended and waits only
// to be reaped (a zombie).
bool is_process_alive(std::uint32_t pid);

}  // namespace vostrel::platform
