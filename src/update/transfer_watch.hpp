// The time limits of one update request, kept on the injected clock: a total limit from the start
// of connecting to the end of the body, and a limit on every wait for more of the answer (the wait
// for its first byte included). The idle limit is measured between reads, not as an average rate.
#pragma once

#include <optional>
#include <string>

#include "common/clock.hpp"

namespace vostrel::update {

class TransferWatch {
 public:
  TransferWatch(common::Clock& clock, std::optional<common::Millis> total, std::optional<common::Millis> idle);
  // A read brought bytes: the idle limit starts again.
  void note_data();
  // The text of the limit that has passed, or none while both hold.
  std::optional<std::string> expired() const;

 private:
  common::Clock& clock_;
  std::optional<common::Millis> total_;
  std::optional<common::Millis> idle_;
  common::MonoTime started_;
  common::MonoTime last_data_;
};

}  // namespace vostrel::update
