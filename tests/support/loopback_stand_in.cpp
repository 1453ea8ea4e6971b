#include "support/loopback_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vostrel::test {

LoopbackStandIn::LoopbackStandIn(const std::string& key, const common::Json& scenario) {
  const std::string scenario_path = (dir_ / "scenario.json").string();
  const std::string journal_path = (dir_ / "journal.jsonl").string();
  if (!common::write_file(scenario_path, scenario.dump())) throw std::runtime_error("scenario not written");
  const std::string script = (source_dir() / "tests/runtime_double/loopback_ui.py").string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", script.c_str(), "--key", key.c_str(), "--scenario", scenario_path.c_str(),
             "--journal", journal_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15'000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  if (line != "ready\n") {
    stop();
    throw std::runtime_error("the stand-in loopback servers did not start: " + line);
  }
}

LoopbackStandIn::~LoopbackStandIn() { stop(); }

void LoopbackStandIn::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<common::Json> LoopbackStandIn::journal() const {
  std::vector<common::Json> entries;
  auto text = common::read_file(dir_ / "journal.jsonl", 16 * 1024 * 1024);
  if (!text) return entries;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) entries.push_back(common::Json::parse(line));
  return entries;
}

}  // namespace vostrel::test
