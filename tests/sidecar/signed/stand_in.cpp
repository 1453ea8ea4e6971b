/*
 * Runs the setup service script as a child process, with its scenario and journal in the object's
 * own temporary folder, and stops it by pid on destruction.
 */
#include "sidecar/signed/stand_in.hpp"

#include <stdexcept>

#include "support/python_peer.hpp"

namespace vostrel::test {

StandInSetupService::StandInSetupService(const std::string& secret, const common::Json& scenario) {
  const std::string scenario_path = (dir_ / "scenario.json").string();
  const std::string journal_path = (dir_ / "journal.jsonl").string();
  if (!common::write_file(scenario_path, scenario.dump())) throw std::runtime_error("scenario not written");
  const std::string script = (source_dir() / "tests/runtime_double/setup_service.py").string();
  auto peer = start_python_peer(script, {"--secret", secret, "--scenario", scenario_path, "--journal", journal_path});
  pid_ = peer.pid;
  const std::string& line = peer.first_line;
  // The destructor doesn't run for an object whose constructor throws, so the peer is stopped here
  // first.
  if (pid_ < 0 || !line.starts_with("ready ")) {
    stop_python_peer(pid_);
    throw std::runtime_error("stand-in setup service did not start: " + line);
  }
  // The six characters of "ready " are skipped, so "ready 18090" gives 18090.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

StandInSetupService::~StandInSetupService() { stop_python_peer(pid_); }

std::vector<common::Json> StandInSetupService::journal() const { return read_journal(dir_ / "journal.jsonl"); }

}  // namespace vostrel::test
