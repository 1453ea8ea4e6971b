#include "support/event_log_lines.hpp"

#include <filesystem>
#include <fstream>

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
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace vostrel::test
