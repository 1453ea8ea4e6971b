/*
 * Reports faults through one replaceable, process-wide hook and raises them as C++ exceptions. A
 * raise runs the hook on the faulting thread and only then throws Panic, so the report is made
 * before any unwinding. Exceptions of other types get their hook run when they reach
 * panic_from_exception, which the terminate handler also uses. The hook slot is shared by all
 * threads and is touched only under hook_mutex.
 */
#include "common/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vostrel::common {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

// The hook is copied under the lock and called after its release, so a hook may itself take or set
// the hook without deadlocking on the mutex. An empty hook is skipped.
void run_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(info);
}

}  // namespace

std::string describe_panic(const PanicInfo& info) {
  std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  return text;
}

// info_ is declared before text_, so it is already filled when describe_panic reads it.
Panic::Panic(PanicInfo info) : info_(std::move(info)), text_(describe_panic(info_)) {}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  // A moved-from std::function has an unspecified value, so the slot must be refilled before the
  // lock is released.
  hook_slot() = default_panic_hook;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void default_panic_hook(const PanicInfo& info) {
  char name[16] = "<unnamed>";
  // Linux names need at most 15 bytes and the terminator; if the call fails, the initial text is
  // what gets printed.
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string line = "thread '" + std::string(name) + "' " + describe_panic(info) + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

[[noreturn]] static void raise(PanicInfo info) {
  run_hook(info);
  throw Panic(std::move(info));
}

void panic(std::string message, std::source_location where) {
  raise(PanicInfo{where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                  std::move(message)});
}

void panic_without_message(std::source_location where) {
  raise(PanicInfo{where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                  std::nullopt});
}

PanicInfo panic_from_exception(const std::exception_ptr& error) {
  // Panic derives from std::exception, so its handler must stand first, or the hook would run a
  // second time for it. The pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.info();  // the hook already ran when it was raised
  } catch (const std::exception& e) {
    PanicInfo info{"<exception>", 0, 0, std::string(e.what())};
    run_hook(info);
    return info;
  } catch (...) {
    PanicInfo info{"<exception>", 0, 0, std::string("unknown exception")};
    run_hook(info);
    return info;
  }
}

void install_terminate_handler() {
  std::set_terminate([] {
    if (auto current = std::current_exception()) panic_from_exception(current);
    // Ends the process without atexit handlers or static destructors; with no current exception,
    // the hook is not run at all.
    std::_Exit(101);
  });
}

}  // namespace vostrel::common
