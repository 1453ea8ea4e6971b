/*
 * Keeps the list of bad versions inside the update status record, a JSON object in the app-data
 * folder, and turns a separate status text into an item's wording. Reading goes from the folder to
 * the raw text, through the size, shape and UTF-8 checks, to a filtered list; writing takes the
 * same text, puts the version at the list's end and replaces the record. The two sides treat
 * damage differently: a reader gets an error, which version_is_bad counts as bad, while the writer
 * starts again from a default record.
 */
#include "update/update_status.hpp"

#include <algorithm>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "update/road_files.hpp"

namespace vostrel::update {
namespace {

using common::Json;

// The record is a few hundred bytes; a larger file is not one the shell wrote or can trust.
constexpr std::uint64_t kRecordCap = 1024 * 1024;

// The base add_bad_version builds on when there is no record or its text is not a JSON object.
Json default_record() {
  return Json{{"state", "baseline"}, {"version", nullptr}, {"running", "baseline"}, {"attempts", 0}};
}

std::optional<Json> parse(std::string_view text) {
  auto value = common::read_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A refused shape (a link, a FIFO, a folder, a record past the cap) is logged; it and every other
// error but absence make the text unreadable.
std::expected<std::optional<std::string>, std::string> read_record_text(int app_data_dir) {
  // Two levels of result: an error means unreadable, an empty optional means there is no record.
  // Callers treat the second as an empty list.
  auto text = read_road_record(app_data_dir, common::kUpdateStatusFileName, kRecordCap);
  if (!text) {
    if (is_refused_shape(text.error())) common::log_event(refused_shape_line(text.error()));
    return std::unexpected(text.error().message);
  }
  if (*text && !common::is_valid_utf8(**text))
    return std::unexpected(std::string("the update status record is not UTF-8"));
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> read_record_text(const common::Path& app_data) {
  auto dir = open_app_data(app_data);
  if (!dir) return std::unexpected(dir.error().message);
  return read_record_text(dir->get());
}

}  // namespace

std::expected<BadVersions, std::string> read_bad_versions(const common::Path& app_data) {
  auto text = read_record_text(app_data);
  if (!text) return std::unexpected(text.error());
  return bad_versions_from_status(*text);
}

// A missing record, a missing field and a null field all give an empty list; a field of another
// type is an error, so damage is not mistaken for "nothing is bad".
std::expected<BadVersions, std::string> bad_versions_from_status(const std::optional<std::string>& record_text) {
  if (!record_text) return BadVersions{};
  auto value = common::read_json_strict(*record_text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("the update status record is not an object"));
  auto it = value->find("bad_versions");
  if (it == value->end() || it->is_null()) return BadVersions{};
  if (!it->is_array()) return std::unexpected(std::string("bad_versions is not a list"));
  return keep_valid_versions(*it);
}

BadVersions keep_valid_versions(const Json& items) {
  BadVersions out;
  if (!items.is_array()) return out;
  // Entries that are not valid version texts are dropped without an error, so one broken entry
  // does not cost the rest of the list.
  for (const Json& item : items)
    if (item.is_string() && common::is_valid_version_text(item.get_ref<const std::string&>()))
      out.push_back(item.get<std::string>());
  return out;
}

void remove_version_from_list(BadVersions& list, std::string_view version) {
  std::erase_if(list, [&](const std::string& entry) { return entry == version; });
}

// The other fields of a readable record are carried over. Adding A to [A, B] gives [B, A]: the old
// entry goes first, so a version appears once and counts as the newest.
std::string add_bad_version(const std::optional<std::string>& record_text, std::string_view version) {
  Json record = default_record();
  if (record_text) {
    if (auto parsed = parse(*record_text); parsed && parsed->is_object()) record = std::move(*parsed);
  }
  // Passing the record through the reader applies its checks here too; a bad_versions field that
  // is not a list is replaced by a new one.
  auto current = bad_versions_from_status(common::write_json_compact(record));
  BadVersions list = current ? std::move(*current) : BadVersions{};
  remove_version_from_list(list, version);
  list.emplace_back(version);
  // The oldest entries stand at the front and go first: a list three over the limit loses its
  // first three.
  if (list.size() > kMaxBadVersions)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxBadVersions));
  record["bad_versions"] = list;
  return common::write_json_compact(record);
}

// Fails closed: when the list could not be read, every version counts as bad.
bool version_is_bad(const std::expected<BadVersions, std::string>& list, std::string_view version) {
  if (!list) return true;
  return std::find(list->begin(), list->end(), version) != list->end();
}

common::IoResult<void> record_bad_version(const common::Path& app_data, std::string_view version) {
  auto dir = open_app_data(app_data);
  if (!dir) return std::unexpected(dir.error());
  auto text = read_record_text(dir->get());
  if (text) {
    auto list = bad_versions_from_status(*text);
    // Already listed: nothing is written, and the version keeps its place in the list.
    if (list && version_is_bad(list, version)) return {};
  }
  // An unreadable record counts as absent, so the version is still recorded, in a new default
  // record.
  std::optional<std::string> current = text ? *text : std::nullopt;
  // Temporary file beside the record, flushed, then moved over whatever is at the record's name
  // (a FIFO or a link is replaced, never written through); a failure leaves the old record.
  auto written = write_road_record(dir->get(), common::kUpdateStatusFileName, add_bad_version(current, version));
  if (!written && is_refused_shape(written.error())) common::log_event(refused_shape_line(written.error()));
  return written;
}

std::string update_status_item_text(std::string_view status_text) {
  auto value = parse(status_text);
  if (!value || !value->is_object()) return kUpdateStatusUnavailable;
  auto update = value->find("update");
  if (update == value->end() || !update->is_object()) return kUpdateStatusUnavailable;
  auto state = update->find("state");
  if (state == update->end() || !state->is_string()) return kUpdateStatusUnavailable;
  const std::string& s = state->get_ref<const std::string&>();
  if (s == "applied") return kUpdateStatusApplied;
  if (s == "rolled-back") return kUpdateStatusRolledBack;
  if (s == "confirmed") return kUpdateStatusConfirmed;
  if (s == "baseline") return kUpdateStatusNoneInstalled;
  // A state not named above gives the same text as a status that cannot be parsed.
  return kUpdateStatusUnavailable;
}

}  // namespace vostrel::update
