// The system's unrecoverable fault. A panic carries a text and the place it was raised; the
// process-wide hook (the crash log, once the entry has installed it) runs before the thread unwinds.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace vostrel::common {

struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// "panicked at FILE:LINE:COL" and, with a message, ":\nMESSAGE".
std::string describe_panic(const PanicInfo& info);

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info);
  const PanicInfo& info() const noexcept { return info_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  PanicInfo info_;
  std::string text_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Takes the installed hook out (leaving the default in its place) and returns it.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// The default hook: prints the panic with the thread's name on standard error.
void default_panic_hook(const PanicInfo& info);

// Runs the hook, then throws Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
[[noreturn]] void panic_without_message(std::source_location where = std::source_location::current());

// Panics with the message when the condition is false.
inline void expect(bool ok, const char* message, std::source_location where = std::source_location::current()) {
  if (!ok) panic(message, where);
}

// For a foreign exception that reaches a panic boundary: runs the hook once with its text and
// returns the info, so the caller can treat it as a panic.
PanicInfo panic_from_exception(const std::exception_ptr& error);

// std::terminate ends the process with 101, like an uncaught panic.
void install_terminate_handler();

}  // namespace vostrel::common
