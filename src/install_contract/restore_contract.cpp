/*
 * Turns a restore job into environment text and back. The writing side gives each field its
 * variable; the reading side fetches the values through the caller's lookup, checks them one by
 * one and stops at the first bad one, so a caller gets a whole job or an error naming the
 * variable. Neither side touches the process environment itself.
 */
#include "install_contract/restore_contract.hpp"

#include <cstdint>
#include <utility>

#include "common/utf8.hpp"

namespace vostrel::install_contract {

namespace {

// Ten digits are enough for INT32_MAX (2147483647), and even 9999999999 fits the 64-bit sum, so
// the loop cannot overflow before the range check.
constexpr std::size_t kPidDigitsMax = 10;

std::optional<std::uint32_t> positive_decimal(std::string_view text) {
  if (text.empty() || text.size() > kPidDigitsMax) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 2147483648 passes the length check and is refused here, as is 0. Leading zeros are accepted:
  // 0042 gives 42.
  if (value == 0 || value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::expected<common::Path, std::string> absolute_path(const VariableLookup& lookup, const char* name) {
  const auto value = lookup(name);
  if (!value) return std::unexpected(std::string(name) + " is not set");
  // The empty test comes first because front() on an empty string is undefined.
  if (value->empty() || value->front() != '/') return std::unexpected(std::string(name) + " is not an absolute path");
  return common::Path(*value);
}

}  // namespace

std::vector<platform::EnvVar> restore_environment(const RestoreJob& job) {
  return {
      {kSayVar, job.say},
      {kNoteVar, job.note.string()},
      {kPidVar, std::to_string(job.pid)},
      {kKeptVar, job.kept.string()},
      {kDirVar, job.install_folder.string()},
      {kAppVar, job.program.string()},
  };
}

std::expected<RestoreJob, std::string> read_restore_job(const VariableLookup& lookup) {
  RestoreJob job;
  const auto say = lookup(kSayVar);
  if (!say || say->empty()) return std::unexpected(std::string(kSayVar) + " is not set");
  if (!common::is_valid_utf8(*say)) return std::unexpected(std::string(kSayVar) + " is not UTF-8 text");
  job.say = *say;
  const auto pid = lookup(kPidVar);
  if (!pid) return std::unexpected(std::string(kPidVar) + " is not set");
  const auto parsed = positive_decimal(*pid);
  if (!parsed) return std::unexpected(std::string(kPidVar) + " is not a positive decimal number");
  job.pid = *parsed;
  for (const auto& [name, place] : {std::pair{kNoteVar, &job.note}, std::pair{kKeptVar, &job.kept},
                                    std::pair{kDirVar, &job.install_folder}, std::pair{kAppVar, &job.program}}) {
    auto path = absolute_path(lookup, name);
    if (!path) return std::unexpected(path.error());
    *place = std::move(*path);
  }
  return job;
}

}  // namespace vostrel::install_contract
