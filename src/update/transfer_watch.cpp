/*
 * Compares two saved moments on a monotonic clock with optional limits; nothing here interrupts a
 * request, so its owner has to poll expired().
 */
#include "update/transfer_watch.hpp"

namespace vostrel::update {
namespace {

// Only whole seconds are shortened: 30000 gives "30 s", 1500 gives "1500 ms".
std::string seconds_text(common::Millis limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

TransferWatch::TransferWatch(common::Clock& clock, std::optional<common::Millis> total,
                             std::optional<common::Millis> idle)
    : clock_(clock), total_(total), idle_(idle), started_(clock.monotonic_now()), last_data_(started_) {}

void TransferWatch::note_data() { last_data_ = clock_.monotonic_now(); }

std::optional<std::string> TransferWatch::expired() const {
  auto now = clock_.monotonic_now();
  // Reaching a limit exactly counts as passing it.
  if (total_ && now - started_ >= *total_) return "the request took longer than " + seconds_text(*total_);
  if (idle_ && now - last_data_ >= *idle_) return "no data arrived for " + seconds_text(*idle_);
  return std::nullopt;
}

}  // namespace vostrel::update
