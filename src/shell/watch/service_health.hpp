// The runtime's health as the tray shows it: pure functions over the JSON text that the runtime's
// "status --json" prints, plus the two small memories the status watch keeps from pass to pass (the
// last good answer with its misses, and the grace given to a service that keeps running).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace vostrel::shell {

// The texts that follow "Status: " on the tray.
inline constexpr std::string_view kStatusStarting = "Starting…";
inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusStopped = "Stopped";
inline constexpr std::string_view kStatusDegradedPrefix = "Degraded: ";
inline constexpr std::string_view kStatusDegradedSuffix = " down";
inline constexpr std::string_view kStatusPortUnconfirmed = "Vostrel can't confirm the service on its port";
inline constexpr std::string_view kStatusLocked = "Locked. Sign in to use Vostrel";
inline constexpr std::string_view kStatusBackground = "Running in the background";

// Passes in a row without a usable answer after which the last good answer is no longer shown.
inline constexpr std::uint32_t kStatusMissesToClear = 3;
// Passes of an unhealthy report that a still-running service is spared.
inline constexpr std::uint32_t kGracePasses = 2;

// The last answer whose "services" was an object, and the passes since without one.
struct StatusSettling {
  std::string last_good{};
  std::uint32_t misses = 0;
};

struct ServiceGraceEntry {
  // The "pid" the service had on its last healthy report (none when that report had none).
  std::optional<std::uint64_t> healthy_pid{};
  // Passes since that report on which it was spared.
  std::uint32_t grace_passes = 0;
};
using ServiceGraceMap = std::unordered_map<std::string, ServiceGraceEntry>;

using ServiceList = std::vector<std::pair<std::string, common::Json>>;

// The command's output when it is a usable answer (the last good answer is replaced), else the
// last good answer for two passes in a row and the empty text from the third on.
std::string settle_status_text(const std::optional<std::string>& output, StatusSettling& settling);

// The raw text with grace applied to each service and "all_healthy" written, compact and in key
// order; a text that is not JSON or has no "services" object comes back unchanged.
std::string read_services_health(std::string_view raw, ServiceGraceMap& grace);

// The status text of a pass: the port text when the port has been taken long, else the summary.
std::string service_port_status_text(std::string_view health, bool young, bool port_taken_long);
std::string services_summary_text(std::string_view health, bool young);

// The services whose "optional" is not true, in name order.
ServiceList required_services(const common::Json& services);
// The names of those neither healthy nor stopped, in the list's order.
std::vector<std::string> unsettled_service_names(const ServiceList& services);

// The text the account's lock code puts in place of the given one (locked, in the background), or
// the text itself.
std::string account_status_text(std::string_view text, std::uint8_t lock_code);

// Whether the member "healthy" of services.<name> in a parsed answer is the JSON value true.
bool service_reports_healthy(const common::Json& answer, std::string_view name);

}  // namespace vostrel::shell
