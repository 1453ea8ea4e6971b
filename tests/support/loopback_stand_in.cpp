/*
 * Writes the scenario into a temporary folder, starts the Python peer on it and takes only the
 * exact first line "ready" as success. The journal lies in the same folder, so it can still be
 * read after the servers stop.
 */
#include "support/loopback_stand_in.hpp"

#include <stdexcept>

#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::test {

LoopbackStandIn::LoopbackStandIn(const std::string& key, const common::Json& scenario) {
  const std::string scenario_path = (dir_ / "scenario.json").string();
  const std::string journal_path = (dir_ / "journal.jsonl").string();
  if (!common::write_file(scenario_path, scenario.dump())) throw std::runtime_error("scenario not written");
  const std::string script = (source_dir() / "tests/runtime_double/loopback_ui.py").string();
  auto peer = start_python_peer(script, {"--key", key, "--scenario", scenario_path, "--journal", journal_path});
  pid_ = peer.pid;
  if (pid_ < 0 || peer.first_line != "ready") {
    // A constructor that throws runs no destructor of its own class, so the process is ended here.
    stop();
    throw std::runtime_error("the stand-in loopback servers did not start: " + peer.first_line);
  }
}

LoopbackStandIn::~LoopbackStandIn() { stop(); }

void LoopbackStandIn::stop() { stop_python_peer(pid_); }

std::vector<common::Json> LoopbackStandIn::journal() const { return read_journal(dir_ / "journal.jsonl"); }

}  // namespace vostrel::test
