// The two runtime checks the entry hands to the shell application with the product root: the
// check of the active runtime folder again, and the mark that sends the next start to setup. The
// status watch calls them once at its start; the start decision answers them.
#pragma once

#include <functional>

#include "common/io.hpp"

namespace vostrel::shell {

using RecheckRuntime = std::function<bool(const common::Path& product_root)>;
using MarkRuntimeCheckFailed = std::function<common::IoResult<void>()>;

}  // namespace vostrel::shell
