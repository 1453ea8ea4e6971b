// Whether the system is shutting down: a quit then kills the sidecar and runs no stop commands,
// since the system stops the runtime's processes itself.
#pragma once

namespace vostrel::platform {

// False unless the system's session end has been noted.
bool system_shutting_down();
// Noted by the desktop layer when the session ends (the system's end-of-session signal); tests set
// and clear it.
void note_system_shutting_down(bool shutting_down);

}  // namespace vostrel::platform
