// The single-instance guard: one running instance per user. The first start holds an exclusive
// flock on a lock file and listens on a Unix socket beside it; a later start finds the lock taken,
// hands its command line and working folder to the first through the socket and ends with 0.
// Message: a 4-byte big-endian length, then the JSON object {"argv":[..],"cwd":".."}. A peer of
// another user, or a message that does not read, is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "platform/app/app.hpp"

namespace vostrel::platform::app {

inline constexpr std::uint32_t kHandoverMessageCap = 1 << 20;
inline constexpr std::string_view kLockFileSuffix = ".instance.lock";
inline constexpr std::string_view kSocketFileSuffix = ".instance.sock";

// $XDG_RUNTIME_DIR when it is an absolute path, else the app-data folder.
std::optional<std::filesystem::path> single_instance_dir();

using SecondStartCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

struct SingleInstanceOptions {
  std::string identifier = "com.vostrox.shell";
  std::filesystem::path dir{};     // empty: single_instance_dir()
  common::Clock* clock = nullptr;  // for the connect retries; null: the system clock
};

// Another instance holds the lock; the command line went to it (delivered false when the socket
// could not be reached: the start still ends, as the other instance runs).
struct HandedOver {
  bool delivered = false;
};

// Held by the running instance: the lock and the listening socket. Releasing (or destroying) it
// stops the listener, removes the socket file and lets the lock go; the lock file stays.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard() = default;
  SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
  ~SingleInstanceGuard();
  void release();
  bool held() const { return state_ != nullptr; }
  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

  struct State;

 private:
  friend std::expected<std::variant<SingleInstanceGuard, HandedOver>, std::string> acquire_single_instance(
      const SingleInstanceOptions&, const std::vector<std::string>&, const std::string&, SecondStartCallback);
  std::shared_ptr<State> state_{};
};

// Takes the guard, or hands argv and cwd to the instance that holds it. on_second_start runs on
// the guard's listener thread for every well-formed message from a peer of the same user.
std::expected<std::variant<SingleInstanceGuard, HandedOver>, std::string> acquire_single_instance(
    const SingleInstanceOptions& options, const std::vector<std::string>& argv, const std::string& cwd,
    SecondStartCallback on_second_start);

// Reads one handover message body (after the length); none when it is not a well-formed message.
std::optional<SecondStart> parse_handover_message(std::string_view body);
std::string encode_handover_message(const std::vector<std::string>& argv, const std::string& cwd);

// The guard as a plugin named "single-instance": at build it takes the guard or hands over and
// ends the process with 0 (through exit_process); the running instance's second starts reach
// on_second_start on the loop thread and the run-event handlers as SecondStart. The guard is let
// go before a restart and after Exit.
using SecondStartHandler = std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>;
Plugin single_instance_plugin(SecondStartHandler on_second_start, SingleInstanceOptions options = {},
                              std::function<void(int)> exit_process = {});

// The program's own command line (from /proc/self/cmdline) and working folder.
std::vector<std::string> current_argv();
std::string current_cwd();

}  // namespace vostrel::platform::app
