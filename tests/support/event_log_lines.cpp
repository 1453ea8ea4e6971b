/*
 * Measures an event log and reads its whole lines from a byte offset, so a test can note the size
 * first and later see only what was added.
 */
#include "support/event_log_lines.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/whole_lines.hpp"

namespace vostrel::test {

std::uintmax_t event_log_size(const common::Path& log) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  return ec ? 0 : size;
}

std::vector<std::string> event_log_lines(const common::Path& log, std::uintmax_t from) {
  std::vector<std::string> out;
  std::ifstream in(log, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(from));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (auto line : whole_lines(text)) {
    // Text up to the first space is dropped, so "17 start ok" gives "start ok".
    const auto space = line.find(' ');
    out.emplace_back(space == std::string_view::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace vostrel::test
