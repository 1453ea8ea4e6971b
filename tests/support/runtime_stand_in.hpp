// The runtime stand-in (tests/runtime_double) copied into a fresh folder as an installed runtime,
// with its scenario file and the journal its programs write.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/runtime_paths.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::test {

class StandIn {
 public:
  // Copies the stand-in to ROOT, makes the app-data folder and names the scenario file in this
  // process's environment (the variable the runtime commands inherit).
  StandIn();
  ~StandIn();

  const common::Path& root() const { return root_; }
  const common::Path& data_dir() const { return data_; }
  // The journal file (one JSON object a line), for a test that waits on it.
  const common::Path& journal_path() const { return journal_; }
  sidecar::RuntimePaths paths() const { return {root_, data_}; }

  // Writes the scenario: the journal path plus the given "commands" object.
  void script(const nlohmann::json& commands);
  // Writes the scenario: the journal path plus the given members (for example "status").
  void scenario(const nlohmann::json& members);
  // Every journal line, in order.
  std::vector<nlohmann::json> journal() const;
  // The journal lines of one event ("command", "secret", "listening", ...).
  std::vector<nlohmann::json> events(const std::string& event) const;
  // The argv of every command that the supervisor ran, joined by spaces after "--root ROOT".
  std::vector<std::string> supervisor_commands() const;
  // Removes a file of the runtime (for example its interpreter or its Node).
  void remove(const std::string& relative) const;

 private:
  TempDir dir_{"vostrel-standin"};
  common::Path root_;
  common::Path data_;
  common::Path scenario_;
  common::Path journal_;
};

// Sets an environment variable for the life of the object, then restores the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vostrel::test
