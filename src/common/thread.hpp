// Threads with a name and a stack size. A panic (or any exception) that leaves the body ends only
// that thread: the hook has already written the crash log.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vostrel::common {

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ~ThreadHandle();  // detaches a thread that was neither joined nor detached
  // Waits for the thread; true when its body returned normally, false after a panic.
  bool join();
  void detach();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  friend std::expected<ThreadHandle, std::string> spawn_thread(std::string, std::size_t, std::function<void()>);
  std::shared_ptr<State> state_;
};

// Starts a thread; stack_size 0 keeps the default. Linux keeps at most 15 bytes of a thread's name,
// so a longer name is shortened. Fails with the system's error text when the thread cannot start.
std::expected<ThreadHandle, std::string> spawn_thread(std::string name, std::size_t stack_size,
                                                      std::function<void()> body);

// Starts a detached thread; panics when the thread cannot be started.
void spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size = 0);

}  // namespace vostrel::common
