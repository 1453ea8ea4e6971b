/*
 * Runs a function on a named pthread and tells the joiner whether it ended normally. The handle
 * and the thread share one State through shared_ptr, so a detached thread keeps its body and name
 * alive after the handle is gone. Exceptions are caught at the thread's entry, reported through
 * the panic code and kept as a flag that join reads.
 */
#include "common/thread.hpp"

#include <pthread.h>

#include <cstring>

#include "common/panic.hpp"

namespace vostrel::common {

struct ThreadHandle::State {
  pthread_t thread{};
  std::string name;
  std::function<void()> body;
  // Written by the thread before it ends and read only after pthread_join, which orders the two,
  // so it needs no atomic.
  bool panicked = false;
};

static void* thread_entry(void* arg) {
  auto* held = static_cast<std::shared_ptr<ThreadHandle::State>*>(arg);
  // Takes this thread's own share of the state, then frees the heap copy that carried it through
  // the void pointer.
  std::shared_ptr<ThreadHandle::State> state = *held;
  delete held;
  pthread_setname_np(pthread_self(), state->name.c_str());
  try {
    state->body();
  } catch (...) {
    panic_from_exception(std::current_exception());
    state->panicked = true;
  }
  // Destroys the body's captures on this thread as it finishes, instead of keeping them until the
  // handle lets go of the state.
  state->body = nullptr;
  return nullptr;
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept : state_(std::move(other.state_)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    // A thread still held by the target is detached first, not waited for.
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { detach(); }

bool ThreadHandle::join() {
  // An empty handle answers false as well, so false alone does not prove a panic.
  if (!state_) return false;
  pthread_join(state_->thread, nullptr);
  bool ok = !state_->panicked;
  state_.reset();
  return ok;
}

void ThreadHandle::detach() {
  if (!state_) return;
  pthread_detach(state_->thread);
  state_.reset();
}

std::expected<ThreadHandle, std::string> spawn_thread(std::string name, std::size_t stack_size,
                                                      std::function<void()> body) {
  auto state = std::make_shared<ThreadHandle::State>();
  // pthread_setname_np rejects a longer name outright, so it is cut to 15 bytes here.
  state->name = name.substr(0, 15);
  state->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::string(std::strerror(rc)));
    }
  }
  auto* arg = new std::shared_ptr<ThreadHandle::State>(state);
  int rc = pthread_create(&state->thread, &attr, thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started to free the argument, so ownership is still here.
    delete arg;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  ThreadHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
  // The name is copied, not moved, because the panic text below still needs it.
  auto handle = spawn_thread(name, stack_size, std::move(body));
  if (!handle) panic("failed to spawn thread " + name + ": " + handle.error());
  handle->detach();
}

}  // namespace vostrel::common
