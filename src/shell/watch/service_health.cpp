/*
 * Turns one pass's status output into the texts a user sees. The output is first settled against
 * earlier misses, then rewritten with grace for services that still run, and the result is reduced
 * to one status text, which the port state or the lock code may replace. The caller owns both
 * memories and passes them in, and nothing here locks them. Settling and grace each count calls as
 * passes, so each must run once per pass.
 */
#include "shell/watch/service_health.hpp"

#include <limits>

#include "sidecar/setup_service_state.hpp"

namespace vostrel::shell {
namespace {

using common::Json;

std::optional<Json> parse(std::string_view text) {
  auto value = common::read_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Only the JSON value true counts: 1, "true", a missing member or an entry that is no object all
// read as false.
bool member_is_true(const Json& object, std::string_view name) {
  if (!object.is_object()) return false;
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The pointer reaches into the given answer, so the parsed value must outlive its use.
const Json* services_object(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto found = answer.find("services");
  if (found == answer.end() || !found->is_object()) return nullptr;
  return &*found;
}

// Missing, null, false and an empty array are no violation; every other value is one.
bool has_violation(const Json& entry) {
  if (!entry.is_object()) return false;
  auto found = entry.find("violation");
  if (found == entry.end() || found->is_null()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_array()) return !found->empty();
  return true;
}

// A non-negative integer; a negative number, a fraction or any other value is no pid.
std::optional<std::uint64_t> pid_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto found = entry.find("pid");
  if (found == entry.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The sign check comes before the cast, which would turn -1 into a huge pid.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// Wrapping to 0 would bring back an old answer or grant grace afresh.
void add_saturating(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

std::string settle_status_text(const std::optional<std::string>& output, StatusSettling& settling) {
  if (output) {
    auto value = parse(*output);
    if (value && services_object(*value)) {
      settling.misses = 0;
      settling.last_good = *output;
      return *output;
    }
  }
  add_saturating(settling.misses);
  // After a good answer, misses 1 and 2 still return it and miss 3 returns the empty text. Before
  // any good answer the kept text is empty already.
  if (settling.misses >= kStatusMissesToClear) return {};
  return settling.last_good;
}

std::string read_services_health(std::string_view raw, ServiceGraceMap& grace) {
  auto value = parse(raw);
  // Returning here leaves the grace records untouched, so a pass without services spends no grace.
  if (!value || !services_object(*value)) return std::string(raw);
  bool all_ok = true;
  // The reader keeps objects in key order, so this visits the services by name.
  for (auto& [name, entry] : (*value)["services"].items()) {
    const bool violation = has_violation(entry);
    const auto pid = pid_of(entry);
    ServiceGraceEntry& record = grace[name];
    if (member_is_true(entry, "healthy")) {
      record.healthy_pid = pid;
      record.grace_passes = 0;
    } else if (member_is_true(entry, "running") && pid && !violation && record.healthy_pid == pid) {
      // With pid 42 healthy and then unhealthy but running, passes 1 and 2 are rewritten as
      // healthy and pass 3 is not. A restart under another pid gets no grace until it has reported
      // healthy itself.
      add_saturating(record.grace_passes);
      if (record.grace_passes <= kGracePasses) entry["healthy"] = true;
    }
    // Reads the entry after grace, so a spared service does not spoil the total.
    all_ok = all_ok && (member_is_true(entry, "optional") || member_is_true(entry, "healthy"));
  }
  (*value)["all_healthy"] = all_ok;
  return common::write_json_compact(*value);
}

std::string service_port_status_text(std::string_view health, bool young, bool port_taken_long) {
  if (port_taken_long) return std::string(kStatusPortUnconfirmed);
  return services_summary_text(health, young);
}

std::string services_summary_text(std::string_view health, bool young) {
  auto value = parse(health);
  if (!value) return std::string(kStatusStarting);
  if (member_is_true(*value, "all_healthy")) return std::string(kStatusRunning);
  const Json* services = services_object(*value);
  if (!services) return std::string(kStatusStarting);
  const ServiceList required = required_services(*services);
  // Without the empty check, a list with no required service would count as stopped.
  bool all_stopped = !required.empty();
  for (const auto& [name, entry] : required) all_stopped = all_stopped && member_is_true(entry, "stopped");
  if (all_stopped) return std::string(kStatusStopped);
  const auto names = unsettled_service_names(required);
  // No names remain when some services are healthy and the others stopped, which shows as
  // starting.
  if (young || names.empty()) return std::string(kStatusStarting);
  std::string text(kStatusDegradedPrefix);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  text += kStatusDegradedSuffix;
  return text;
}

ServiceList required_services(const Json& services) {
  ServiceList out;
  if (!services.is_object()) return out;
  for (const auto& [name, entry] : services.items())
    if (!member_is_true(entry, "optional")) out.emplace_back(name, entry);
  return out;
}

std::vector<std::string> unsettled_service_names(const ServiceList& services) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : services)
    if (!member_is_true(entry, "healthy") && !member_is_true(entry, "stopped")) names.push_back(name);
  return names;
}

std::string account_status_text(std::string_view text, std::uint8_t lock_code) {
  if (lock_code == sidecar::kLockLocked) return std::string(kStatusLocked);
  if (lock_code == sidecar::kLockBackground) return std::string(kStatusBackground);
  return std::string(text);
}

// Grace counts only if the caller passes an answer that already has it applied; the status watch
// passes the settled raw one.
bool service_reports_healthy(const Json& answer, std::string_view name) {
  const Json* services = services_object(answer);
  if (!services) return false;
  auto found = services->find(name);
  return found != services->end() && member_is_true(*found, "healthy");
}

}  // namespace vostrel::shell
