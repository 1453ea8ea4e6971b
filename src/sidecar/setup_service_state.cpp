/*
 * Turns a parsed answer into the members of SetupServiceStatus and hands copies of them back out.
 * refresh_setup_service_status is the way in for a whole answer: it derives the lock code, the
 * flags, the versions and the client ids, treating a value of the wrong JSON type as absent. The
 * lock code and the flags are atomics, each version text has its own mutex and the two client ids
 * share one; no function here holds two of these mutexes at once. Readers get copies, so nothing
 * they keep points into the shared state.
 */
#include "sidecar/setup_service_state.hpp"

#include "common/version_text.hpp"

namespace vostrel::sidecar {
namespace {

using common::Json;

// A member that is missing, or whose parent is not an object, reads as null.
const Json& member(const Json& value, std::string_view name) {
  // One shared null lets the function return a reference even for a missing member, so calls can
  // be nested, as in member(member(answer, "lock"), "state"), without a check between them.
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

// The pointer refers into the given value, so it is good only while that answer lives unchanged.
const Json* text_member(const Json& value, std::string_view name) {
  const Json& m = member(value, name);
  return m.is_string() ? &m : nullptr;
}

bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::string> valid_version_member(const Json& update, std::string_view name) {
  const Json* text = text_member(update, name);
  if (text == nullptr) return std::nullopt;
  const auto& s = text->get_ref<const std::string&>();
  if (!is_valid_version_text(s)) return std::nullopt;
  return s;
}

}  // namespace

bool is_valid_oauth_client_id(std::string_view text) {
  // The limit counts bytes and includes its end: 256 pass, 257 fail.
  if (text.empty() || text.size() > kOAuthClientIdMax) return false;
  for (unsigned char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// An unknown lock state counts as locked, so an unfamiliar word never reads as open. Without a
// lock state, {"step":"done"} gives kLockLocked and {} gives kLockNone.
LockCode lock_code_of_answer(const Json& answer) {
  if (const Json* state = text_member(member(answer, "lock"), "state")) {
    const auto& s = state->get_ref<const std::string&>();
    if (s == "open") return kLockOpen;
    if (s == "background") return kLockBackground;
    return kLockLocked;
  }
  return text_member(answer, "step") != nullptr ? kLockLocked : kLockNone;
}

// A step other than "done" is passed on word for word; only "done" is refined by the lock state.
// With the state "open" it stays "done", with "locking" it becomes "locking", and with an unknown
// or missing state it becomes "locked".
std::optional<std::string> answer_phase(const Json& answer) {
  const Json* step = text_member(answer, "step");
  if (step == nullptr) return std::nullopt;
  const auto& s = step->get_ref<const std::string&>();
  if (s != "done") return s;
  const Json* state = text_member(member(answer, "lock"), "state");
  if (state == nullptr) return std::string("locked");
  const auto& lock = state->get_ref<const std::string&>();
  if (lock == "open") return std::string("done");
  if (lock == "locked" || lock == "locking" || lock == "unlocking" || lock == "background") return lock;
  return std::string("locked");
}

bool is_valid_version_text(std::string_view text) { return common::is_valid_version_text(text); }

std::optional<std::string> read_oauth_client_id(const Json& answer, std::string_view name) {
  const Json* id = text_member(member(answer, "oauth_client_ids"), name);
  if (id == nullptr) return std::nullopt;
  const auto& s = id->get_ref<const std::string&>();
  if (!is_valid_oauth_client_id(s)) return std::nullopt;
  return s;
}

// An absent or malformed version clears the stored one instead of leaving the earlier text in
// place.
void store_status_and_update(const Json& answer, SetupServiceStatus& status) {
  status.status_ok.store(is_true(member(answer, "status_ok")) ? 1 : 0);
  const Json& update = member(answer, "update");
  status.update_offer_flag.store(is_true(member(update, "offer")) ? 1 : 0);
  auto approved = valid_version_member(update, "approved");
  {
    std::lock_guard lock(status.approved_update_mutex);
    status.approved_update_version = std::move(approved);
  }
  auto known = valid_version_member(update, "version");
  {
    std::lock_guard lock(status.known_update_mutex);
    status.known_update_version = std::move(known);
  }
}

// Both ids change under one lock, so a reader never sees a pair mixed from two answers.
void store_oauth_client_ids(const Json& answer, SetupServiceStatus& status) {
  OAuthClientIds ids{read_oauth_client_id(answer, "google_calendar"), read_oauth_client_id(answer, "microsoft")};
  std::lock_guard lock(status.oauth_mutex);
  status.oauth_client_ids = std::move(ids);
}

// No lock spans the whole refresh, so a reader on another thread may meet the new lock code beside
// older ids or versions.
void refresh_setup_service_status(const Json& answer, SetupServiceStatus& status) {
  status.lock_code.store(lock_code_of_answer(answer));
  store_status_and_update(answer, status);
  store_oauth_client_ids(answer, status);
  status.quick_unlock_asked.store(is_true(member(answer, "quick_asked")) ? 1 : 0);
}

std::optional<std::string> copy_approved_update_version(const SetupServiceStatus& status) {
  std::lock_guard lock(status.approved_update_mutex);
  return status.approved_update_version;
}

std::optional<std::string> copy_known_update_version(const SetupServiceStatus& status) {
  std::lock_guard lock(status.known_update_mutex);
  return status.known_update_version;
}

OAuthClientIds read_oauth_client_ids(const SetupServiceStatus& status) {
  LockCode code = status.lock_code.load();
  // The initial kLockNone fails this test as well, so no id is given out before an answer has set
  // the code.
  if (code != kLockBackground && code != kLockOpen) return {};
  std::lock_guard lock(status.oauth_mutex);
  return status.oauth_client_ids;
}

Json setup_service_status_json(const SetupServiceStatus& status) {
  // A missing text becomes JSON null, so its key stays in the object.
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
  OAuthClientIds ids;
  {
    std::lock_guard lock(status.oauth_mutex);
    ids = status.oauth_client_ids;
  }
  return Json{{"lock_code", status.lock_code.load()},
              {"status_ok", status.status_ok.load() != 0},
              {"update_offer", status.update_offer_flag.load() != 0},
              {"approved_update_version", text_or_null(copy_approved_update_version(status))},
              {"known_update_version", text_or_null(copy_known_update_version(status))},
              {"oauth_client_ids",
               {{"google_calendar", text_or_null(ids.google_calendar)}, {"microsoft", text_or_null(ids.microsoft)}}},
              {"quick_unlock_asked", status.quick_unlock_asked.load() != 0}};
}

}  // namespace vostrel::sidecar
