/*
 * Keeps the shutting-down flag in one atomic, so threads can set and read it without a lock.
 */
#include <atomic>

#include "platform/shutdown.hpp"

namespace vostrel::platform {

namespace {
std::atomic<bool> g_shutting_down{false};
}

bool system_shutting_down() { return g_shutting_down.load(); }

void note_system_shutting_down(bool shutting_down) { g_shutting_down.store(shutting_down); }

}  // namespace vostrel::platform
