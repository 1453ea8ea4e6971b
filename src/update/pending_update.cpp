/*
 * Keeps the launch count of a newly installed version in a small JSON record, so that a version
 * can be rolled back after too many starts. Reading goes through read_road_record to
 * parse_pending_update; writing renders the text and replaces the file. The record returned by
 * count_update_launch is what rollback_due judges, and give_back_launch later takes one count off
 * again. No state is kept in memory between calls.
 */
#include "update/pending_update.hpp"

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "update/road_files.hpp"

namespace vostrel::update {

namespace {

// A record is three short members; anything far larger is not one.
constexpr std::uint64_t kRecordCap = 64 * 1024;

// A member that is missing, not a string or badly formed gives the same nullopt, and the parser
// then drops the whole record.
std::optional<std::string> version_member(const common::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (!common::is_valid_version_text(text)) return std::nullopt;
  return text;
}

std::uint32_t tries_member(const common::Json& object) {
  auto it = object.find("tries");
  if (it == object.end() || it->is_null()) return 0;
  // Unsigned is tested before signed so that values above the signed 64-bit range are compared as
  // they stand. The comparison comes before the cast, which would turn 4294967296 into 0.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value >= kTriesExhausted ? kTriesExhausted : static_cast<std::uint32_t>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value >= static_cast<std::int64_t>(kTriesExhausted)) return kTriesExhausted;
    return static_cast<std::uint32_t>(value);
  }
  // A fraction or exponent, a boolean, a string, an array or an object.
  return kTriesExhausted;
}

}  // namespace

common::Path pending_update_path(const common::Path& app_data) {
  return app_data / common::kStagingFolderName / common::kPendingUpdateFile;
}

std::string pending_update_text(std::string_view from, std::string_view to, std::uint32_t tries) {
  // Keys in byte order are from, to, tries: the order of the record.
  const common::Json record{{"from", std::string(from)}, {"to", std::string(to)}, {"tries", tries}};
  return common::write_json_compact(record);
}

std::optional<PendingUpdate> parse_pending_update(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto value = common::read_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  // An odd count does not reject the record, it becomes a number here; a bad version does reject
  // it.
  const std::uint32_t tries = tries_member(*value);
  auto from = version_member(*value, "from");
  if (!from) return std::nullopt;
  auto to = version_member(*value, "to");
  if (!to) return std::nullopt;
  return PendingUpdate{std::move(*from), std::move(*to), tries};
}

common::IoResult<std::optional<PendingUpdate>> read_pending_update_checked(const common::Path& app_data) {
  auto staging = open_road_folder(app_data, common::kStagingFolderName, false);
  if (!staging) {
    if (staging.error().kind == common::IoErrorKind::NotFound) return std::optional<PendingUpdate>{};
    return std::unexpected(staging.error());
  }
  auto text = read_road_record(staging->get(), common::kPendingUpdateFile, kRecordCap);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<PendingUpdate>{};
  return parse_pending_update(**text);
}

std::optional<PendingUpdate> read_pending_update(const common::Path& app_data) {
  auto record = read_pending_update_checked(app_data);
  if (record) return std::move(*record);
  if (is_refused_shape(record.error())) common::log_event(refused_shape_line(record.error()));
  return std::nullopt;
}

common::IoResult<void> write_pending_update(const common::Path& app_data, std::string_view from, std::string_view to,
                                            std::uint32_t tries) {
  auto staging = open_road_folder(app_data, common::kStagingFolderName, false);
  if (!staging) return std::unexpected(staging.error());
  return write_road_record(staging->get(), common::kPendingUpdateFile, pending_update_text(from, to, tries));
}

common::IoResult<void> remove_pending_update(const common::Path& app_data) {
  auto staging = open_road_folder(app_data, common::kStagingFolderName, false);
  if (!staging) {
    if (staging.error().kind == common::IoErrorKind::NotFound) return {};
    return std::unexpected(staging.error());
  }
  return remove_road_file(staging->get(), common::kPendingUpdateFile);
}

std::optional<PendingUpdate> count_update_launch(const common::Path& app_data, std::string_view running_version) {
  auto record = read_pending_update(app_data);
  // A record for another version goes back uncounted, and rollback_due compares the version again,
  // so it cannot trigger a rollback.
  if (!record || record->to != running_version) return record;
  // One more would wrap the largest value to 0 and make an exhausted record look new.
  if (record->tries != kTriesExhausted) ++record->tries;
  // A count that did not reach the disk is lost to the next start, so this start is treated as
  // exhausted and rollback_due answers true for it.
  if (!write_pending_update(app_data, record->from, record->to, record->tries)) record->tries = kTriesExhausted;
  return record;
}

bool rollback_due(const std::optional<PendingUpdate>& counted, std::string_view running_version) {
  // From a record with 0 tries, starts that are not given back count 1, 2, 3 and 4, and the fourth
  // is due.
  return counted && counted->to == running_version && counted->tries >= kRollbackAtTries;
}

common::IoResult<void> give_back_launch(const common::Path& app_data, std::string_view running_version) {
  auto record = read_pending_update(app_data);
  // The exhausted value is a mark, not a real count; taking one off would lose it.
  if (!record || record->to != running_version || record->tries == kTriesExhausted) return {};
  // Without the test, 0 - 1 would wrap to 4294967295, the exhausted mark, and make the next start
  // roll back.
  const std::uint32_t tries = record->tries == 0 ? 0 : record->tries - 1;
  return write_pending_update(app_data, record->from, record->to, tries);
}

}  // namespace vostrel::update
