// A stand-in for the desktop's URL opener: an executable script in a folder of its own that
// appends its arguments, as one JSON array a line, to a log. Tests hand its path to whatever
// starts the opener and read back exactly what each start received.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vostrel::test {

class RecordingOpener {
 public:
  RecordingOpener();
  const common::Path& program() const { return program_; }
  // The arguments of every start so far, in the order the starts wrote them.
  std::vector<std::vector<std::string>> calls() const;
  // Waits until at least n starts have written (watching the log, no fixed pause); the calls then,
  // or none when the bound passed first.
  std::optional<std::vector<std::vector<std::string>>> wait_for_calls(
      std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

 private:
  TempDir dir_{"vostrel-opener"};
  common::Path program_;
  common::Path log_;
};

}  // namespace vostrel::test
