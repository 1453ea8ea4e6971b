// A double of the system's consent check for the shell's tests: the availability it answers, what
// its prompt does (verified, dismissed, an error, never answering until cancelled, or not
// starting), a hold that keeps a caller in the availability check until released, and a record
// of every call with the time on a given clock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "platform/user_consent.hpp"

namespace vostrel::test {

// The double and its prompts share one Record through shared_ptr, so a prompt may outlive the
// double and its cancel still lands in a live record. One mutex guards the record, and one
// condition variable serves the waits for a release, a count of checks and a cancel, so a change
// wakes all waiters and each tests its own condition.
class ConsentDouble final : public platform::UserConsent {
 public:
  enum class Prompt { verified, dismissed, error, never_answers, fails_to_start };

  // Without a clock prompted_at stays empty and cancelled_at becomes a default MonoTime, so a
  // cancel still shows. A given clock must outlive the double and its prompts.
  ConsentDouble(platform::ConsentAvailability availability, Prompt prompt, const common::Clock* clock = nullptr)
      : record_(std::make_shared<Record>()), availability_(availability), prompt_(prompt), clock_(clock) {}

  platform::ConsentAvailability check_availability() override {
    std::unique_lock lock(record_->mutex);
    // Counted and announced before the hold, so a test can call hold(), start a caller, return
    // from wait_for_checks(1) while the caller is still inside, and then release().
    ++record_->availability_checks;
    record_->changed.notify_all();
    record_->changed.wait(lock, [&] { return !record_->holding; });
    return availability_;
  }

  std::expected<std::unique_ptr<platform::ConsentPrompt>, std::string> request_verification() override {
    std::lock_guard lock(record_->mutex);
    // A prompt that fails to start is counted and timed too.
    ++record_->prompts;
    if (clock_) record_->prompted_at = clock_->monotonic_now();
    if (prompt_ == Prompt::fails_to_start) return std::unexpected(std::string("no prompt today"));
    return std::make_unique<DoublePrompt>(record_, prompt_, clock_);
  }

  // The next availability checks wait until release().
  void hold() {
    std::lock_guard lock(record_->mutex);
    record_->holding = true;
  }
  void release() {
    std::lock_guard lock(record_->mutex);
    record_->holding = false;
    record_->changed.notify_all();
  }
  // Blocks until n availability checks have begun.
  void wait_for_checks(int n) {
    std::unique_lock lock(record_->mutex);
    record_->changed.wait(lock, [&] { return record_->availability_checks >= n; });
  }

  int availability_checks() const {
    std::lock_guard lock(record_->mutex);
    return record_->availability_checks;
  }
  int prompts() const {
    std::lock_guard lock(record_->mutex);
    return record_->prompts;
  }
  std::optional<common::MonoTime> prompted_at() const {
    std::lock_guard lock(record_->mutex);
    return record_->prompted_at;
  }
  std::optional<common::MonoTime> cancelled_at() const {
    std::lock_guard lock(record_->mutex);
    return record_->cancelled_at;
  }

 private:
  struct Record {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int availability_checks = 0;
    int prompts = 0;
    std::optional<common::MonoTime> prompted_at;
    std::optional<common::MonoTime> cancelled_at;
    // Shared by all prompts of the double and not reset: after one cancel, a later never_answers
    // prompt returns from wait at once.
    bool cancel_seen = false;
  };

  class DoublePrompt final : public platform::ConsentPrompt {
   public:
    DoublePrompt(std::shared_ptr<Record> record, Prompt prompt, const common::Clock* clock)
        : record_(std::move(record)), prompt_(prompt), clock_(clock) {}
    std::expected<bool, std::string> wait() override {
      switch (prompt_) {
        case Prompt::verified: return true;
        case Prompt::dismissed: return false;
        case Prompt::error: return std::unexpected(std::string("the prompt broke"));
        // Leaves never_answers, since fails_to_start hands out no prompt.
        default: break;
      }
      std::unique_lock lock(record_->mutex);
      // The flag holds a cancel that came before wait, which a bare notification would lose.
      record_->changed.wait(lock, [&] { return record_->cancel_seen; });
      return false;
    }
    void cancel() override {
      std::lock_guard lock(record_->mutex);
      record_->cancel_seen = true;
      // The first cancel sets the time; a second one leaves it.
      if (!record_->cancelled_at) record_->cancelled_at = clock_ ? clock_->monotonic_now() : common::MonoTime{};
      record_->changed.notify_all();
    }

   private:
    std::shared_ptr<Record> record_;
    Prompt prompt_;
    const common::Clock* clock_;
  };

  std::shared_ptr<Record> record_;
  platform::ConsentAvailability availability_;
  Prompt prompt_;
  const common::Clock* clock_;
};

}  // namespace vostrel::test
