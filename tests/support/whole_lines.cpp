/*
 * Splits text at line feeds and builds the file and JSON readers on that split, so both leave an
 * unfinished last line for a later read.
 */
#include "support/whole_lines.hpp"

#include <stdexcept>

namespace vostrel::test {

// From "a\n\nb" only "a" comes back. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> whole_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    if (end > 0) lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> whole_file_lines(const common::Path& path, std::uint64_t cap) {
  auto text = common::read_file(path, cap);
  if (!text) return {};
  std::vector<std::string> lines;
  // Copied into strings because the text they point into ends with this function.
  for (auto line : whole_lines(*text)) lines.emplace_back(line);
  return lines;
}

std::vector<common::Json> whole_json_lines(const common::Path& path) {
  std::vector<common::Json> entries;
  for (const auto& line : whole_file_lines(path)) {
    auto value = common::read_json_strict(line);
    if (!value) throw std::runtime_error("not a JSON line in " + path.string() + ": " + value.error());
    entries.push_back(std::move(*value));
  }
  return entries;
}

}  // namespace vostrel::test
