/*
 * Writes a small Python script that logs its arguments, then turns that log back into argument
 * lists. The log's path is part of the script's text, so whoever starts the program has nothing to
 * pass on. Reading at once and reading after a wait share one parser, so a start caught in the
 * middle of its write is not counted yet.
 */
#include "support/recording_opener.hpp"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/wait_for.hpp"
#include "support/whole_lines.hpp"

namespace vostrel::test {
namespace {

std::vector<std::vector<std::string>> parse_calls(const std::string& text) {
  std::vector<std::vector<std::string>> calls;
  // A start without arguments logs [], which is not an empty line, so it still counts as one call.
  for (auto line : whole_lines(text)) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return calls;
}

}  // namespace

RecordingOpener::RecordingOpener() : program_(dir_ / "opener"), log_(dir_ / "opened.log") {
  // One write of the whole line to a file opened for appending: lines of several starts never mix.
  const std::string script =
      "#!/usr/bin/python3\n"
      "import json, os, sys\n"
      "line = (json.dumps(sys.argv[1:]) + '\\n').encode()\n"
      "fd = os.open(" +
      nlohmann::json(log_.string()).dump() +
      ", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)\n"
      "os.write(fd, line)\n"
      "os.close(fd)\n";
  // chmod is not subject to the umask, so the owner's execute bit is set whatever the write left.
  if (!common::write_file(program_, script, 0700) || ::chmod(program_.c_str(), 0700) != 0)
    throw std::runtime_error("the recording opener was not written");
}

std::vector<std::vector<std::string>> RecordingOpener::calls() const {
  // The script creates the log at its first start; until then the answer is an empty list.
  auto text = common::read_file(log_, 1 << 20);
  return text ? parse_calls(*text) : std::vector<std::vector<std::string>>{};
}

std::optional<std::vector<std::vector<std::string>>> RecordingOpener::wait_for_calls(
    std::size_t n, std::chrono::milliseconds bound) const {
  auto text = wait_for_file_text(
      log_, [n](const std::string& t) { return parse_calls(t).size() >= n; }, bound);
  if (!text) return std::nullopt;
  return parse_calls(*text);
}

}  // namespace vostrel::test
