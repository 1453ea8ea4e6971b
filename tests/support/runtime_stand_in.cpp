/*
 * Sets up a folder of copied programs, tells them through a scenario file what to do and reads
 * back the journal they leave. The scenario's path travels in an environment variable, so programs
 * started after construction inherit it. That variable is one per process: keep one StandIn alive
 * at a time, as a second would redirect the first and either destructor unsets it for both.
 * Journal queries read the file anew at each call.
 */
#include "support/runtime_stand_in.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/io.hpp"

#include "support/whole_lines.hpp"

namespace vostrel::test {

namespace {
std::string quoted(const common::Path& p) { return "'" + p.string() + "'"; }
}  // namespace

StandIn::StandIn() {
  root_ = dir_.path() / "runtime-standin";
  data_ = dir_.path() / "data";
  scenario_ = dir_.path() / "scenario.json";
  journal_ = dir_.path() / "journal.jsonl";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(data_);
  const common::Path source = source_dir() / "tests" / "runtime_double";
  // The "/." copies the folder's contents, dot files included, into the existing root instead of
  // nesting the folder in it.
  if (run_shell("cp -a " + quoted(source) + "/. " + quoted(root_)) != 0)
    throw std::runtime_error("cannot copy the runtime stand-in");
  // Gives a test that scripts nothing a scenario file for its programs to find.
  script(nlohmann::json::object());
  ::setenv("VOSTREL_DOUBLE_SCENARIO", scenario_.c_str(), 1);
}

StandIn::~StandIn() { ::unsetenv("VOSTREL_DOUBLE_SCENARIO"); }

void StandIn::script(const nlohmann::json& commands) {
  nlohmann::json scenario = {{"journal", journal_.string()}, {"commands", commands}};
  if (!common::write_file(scenario_, scenario.dump())) throw std::runtime_error("cannot write the scenario");
}

void StandIn::scenario(const nlohmann::json& members) {
  nlohmann::json scenario = members;
  // Set after the copy, so a "journal" among the members cannot move the entries away from where
  // journal() reads.
  scenario["journal"] = journal_.string();
  if (!common::write_file(scenario_, scenario.dump())) throw std::runtime_error("cannot write the scenario");
}

std::vector<nlohmann::json> StandIn::journal() const { return whole_json_lines(journal_); }

std::vector<nlohmann::json> StandIn::events(const std::string& event) const {
  std::vector<nlohmann::json> out;
  for (auto& entry : journal())
    if (entry.value("event", "") == event) out.push_back(entry);
  return out;
}

std::vector<std::string> StandIn::supervisor_commands() const {
  std::vector<std::string> out;
  for (auto& entry : events("command")) {
    if (entry.value("program", "") != "supervisor") continue;
    auto argv = entry["argv"].get<std::vector<std::string>>();
    std::string joined;
    // Skips indexes 0 and 1: --root, R, status, --json becomes "status --json".
    for (std::size_t i = 2; i < argv.size(); ++i) joined += (joined.empty() ? "" : " ") + argv[i];
    out.push_back(joined);
  }
  return out;
}

void StandIn::remove(const std::string& relative) const { std::filesystem::remove(root_ / relative); }

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set to an empty value from one that was not set, which the
    // destructor must unset.
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace vostrel::test
