// Hands an address to the user's web browser through the desktop's URL opener, found at a fixed
// absolute path (never through the search path) and started directly (never through a shell) with
// the address as its one argument; a thread of its own waits for the opener to end.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::platform {

// Where the desktop's URL opener is looked for, in order.
const std::vector<common::Path>& url_opener_locations();

// The first of the locations that is an executable regular file; none when there is none.
std::optional<common::Path> find_url_opener(const std::vector<common::Path>& locations = url_opener_locations());

// Starts the opener with the address as its one argument, standard streams on the null device,
// this process's environment and working folder. An address that is empty or begins with "-"
// (an opener would read it as an option) is refused. A thread that cannot start to wait for the
// opener panics; a failed start is answered with its error and nothing else happens.
std::expected<void, std::string> open_url_with(const common::Path& opener, std::string_view url);

// The same with the opener found at the usual locations.
std::expected<void, std::string> open_url_in_browser(std::string_view url);

}  // namespace vostrel::platform
