// The lines of a file another process may be appending to while a test reads it: only the lines
// ended by a line feed count, so a line still being written is never read as half of itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"

namespace vostrel::test {

// The lines of `text` that end with a line feed, without it; empty lines are left out.
std::vector<std::string_view> whole_lines(std::string_view text);

// The whole lines of the file at `path` (none when it cannot be read yet), its first `cap` bytes when a cap is given.
std::vector<std::string> whole_file_lines(const common::Path& path, std::uint64_t cap = 0);

// Every whole line of a JSON-lines file read as JSON. A whole line that is not JSON is a fault of
// its writer and throws.
std::vector<common::Json> whole_json_lines(const common::Path& path);

}  // namespace vostrel::test
