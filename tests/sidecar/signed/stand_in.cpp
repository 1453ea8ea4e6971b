#include "sidecar/signed/stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace vostrel::test {

StandInSetupService::StandInSetupService(const std::string& secret, const common::Json& scenario) {
  const std::string scenario_path = (dir_ / "scenario.json").string();
  const std::string journal_path = (dir_ / "journal.jsonl").string();
  if (!common::write_file(scenario_path, scenario.dump())) throw std::runtime_error("scenario not written");
  const std::string script = (source_dir() / "tests/runtime_double/setup_service.py").string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", script.c_str(), "--secret", secret.c_str(), "--scenario", scenario_path.c_str(),
             "--journal", journal_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15'000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  if (!line.starts_with("ready ")) throw std::runtime_error("stand-in setup service did not start: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

StandInSetupService::~StandInSetupService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<common::Json> StandInSetupService::journal() const {
  std::vector<common::Json> entries;
  auto text = common::read_file(dir_ / "journal.jsonl", 16 * 1024 * 1024);
  if (!text) return entries;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) entries.push_back(common::Json::parse(line));
  }
  return entries;
}

}  // namespace vostrel::test
