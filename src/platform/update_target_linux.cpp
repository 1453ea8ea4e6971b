/*
 * Picks the Linux row, index 1, from the shared target table.
 */
#include "platform/update_target.hpp"

namespace vostrel::platform {

const UpdateTarget& this_update_target() { return kUpdateTargets[1]; }

std::span<const UpdateTarget> update_targets() { return kUpdateTargets; }

}  // namespace vostrel::platform
