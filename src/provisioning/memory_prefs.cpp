/*
 * Reads, checks and stores one small JSON record of memory settings inside the data folder of the
 * signed-in account. The way in is check_lock_state, which derives that folder from the lock-state
 * file and refuses unless the file is well formed, unlocked and recent; its result goes on to
 * memory_setup_dir and the preferences file. A record must pass check_memory_rules both when it is
 * read from disk and when it is saved. The last two functions wrap this for a caller and turn I/O
 * errors into fixed texts. Nothing is remembered between calls, so the lock check runs again in
 * each of them.
 */
#include "provisioning/memory_prefs.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/app_data_files.hpp"

namespace vostrel::provisioning {

namespace {

using common::invalid_input;
using common::IoErrorKind;
using common::Json;
using common::Path;

constexpr std::string_view kRecordName = "struct MemoryPreferences";
// The order matters: element i of the array form is the member at index i, and set_member's
// pointer table must follow the same order.
constexpr std::array<std::string_view, 8> kMemberNames = {"schemaVersion", "shortTerm",       "longTerm", "autoRead",
                                                          "autoWrite",     "nightlyLearning", "obsidian", "graphify"};

// Names a value for the error texts. dump() keeps the quotes of a string, so the number 3 gives
// "integer `3`" and the text on gives "string "on"".
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::uint8_t, std::string> read_schema(const Json& v) {
  // Parsed text yields a non-negative number as unsigned, while a value built in code from a
  // signed int is a signed one, so both kinds are tried. 300 and -1 fall through to "invalid
  // value"; 1.0 is a float and ends as "invalid type".
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255)
    return static_cast<std::uint8_t>(v.get<std::int64_t>());
  if (v.is_number_integer() || v.is_number_unsigned())
    return std::unexpected("invalid value: " + json_kind(v) + ", expected u8");
  return std::unexpected("invalid type: " + json_kind(v) + ", expected u8");
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected("invalid type: " + json_kind(v) + ", expected a boolean");
}

// Stores member `index` of the record from a JSON value.
std::expected<void, std::string> set_member(MemoryPreferences& p, std::size_t index, const Json& v) {
  if (index == 0) {
    auto schema = read_schema(v);
    if (!schema) return std::unexpected(schema.error());
    p.schemaVersion = *schema;
    return {};
  }
  auto flag = read_bool(v);
  if (!flag) return std::unexpected(flag.error());
  // Slot 0 is null because index 0 has returned above. The index is not checked here, so callers
  // must keep it below 8.
  bool* members[] = {nullptr,      &p.shortTerm,       &p.longTerm, &p.autoRead,
                     &p.autoWrite, &p.nightlyLearning, &p.obsidian, &p.graphify};
  *members[index] = *flag;
  return {};
}

std::string expected_members_text() {
  std::string out;
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    // The last name is joined with ", or ", the earlier ones with a plain comma.
    if (i) out += i + 1 == kMemberNames.size() ? ", or " : ", ";
    out += "`" + std::string(kMemberNames[i]) + "`";
  }
  return out;
}

// A directory that is itself no link.
bool is_real_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode); }

bool is_lower_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

common::IoResult<void> make_dirs(const Path& path) {
  // An existing folder is no error here, and missing parents are made as well.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(common::io_error_from_errno(ec.value()));
  return {};
}

// Reads a regular file without following a link and without blocking on a FIFO, at most cap bytes.
common::IoResult<std::string> read_regular_capped(const Path& path, std::uint64_t cap) {
  auto opened = common::open_regular_file_nofollow(path);
  if (!opened) return std::unexpected(opened.error());
  return common::read_all_fd(opened->fd.get(), cap);
}

}  // namespace

// Accepts two forms: an array with all eight members in table order, or an object with members by
// name in any order. The first problem found ends the reading, and its text is the error.
std::expected<MemoryPreferences, std::string> memory_preferences_from_json(const Json& value) {
  MemoryPreferences p;
  if (value.is_array()) {
    if (value.size() != kMemberNames.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(kRecordName) + " with 8 elements");
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
      auto set = set_member(p, i, value[i]);
      if (!set) return std::unexpected(set.error());
    }
    return p;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + json_kind(value) + ", expected " + std::string(kRecordName));
  std::array<bool, 8> seen{};
  for (const auto& [key, member] : value.items()) {
    // The table size stands for "no such name"; it stays in place if the loop finds no match.
    std::size_t index = kMemberNames.size();
    for (std::size_t i = 0; i < kMemberNames.size(); ++i)
      if (kMemberNames[i] == key) index = i;
    if (index == kMemberNames.size())
      return std::unexpected("unknown field `" + key + "`, expected one of " + expected_members_text());
    if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
    seen[index] = true;
    auto set = set_member(p, index, member);
    if (!set) return std::unexpected(set.error());
  }
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    // These two may be left out of an object and then keep the value a fresh MemoryPreferences
    // has. Any other absent member is an error, and the first one in table order is reported.
    const bool defaults_to_true = kMemberNames[i] == "autoRead" || kMemberNames[i] == "autoWrite";
    if (!seen[i] && !defaults_to_true) return std::unexpected("missing field `" + std::string(kMemberNames[i]) + "`");
  }
  return p;
}

std::expected<MemoryPreferences, std::string> memory_preferences_from_text(std::string_view text) {
  // A repeated key has to be refused during parsing, since a finished JSON object holds one value
  // per key.
  auto parsed = common::read_json_strict(text, {.max_depth = 128, .reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  return memory_preferences_from_json(*parsed);
}

std::string memory_preferences_text(const MemoryPreferences& p) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // The text is put together by hand to fix the member order. Numbers and booleans need no
  // escaping, and to_string widens the 8-bit version to an int, so 1 is written as the digit 1.
  std::string out = "{\"schemaVersion\":" + std::to_string(p.schemaVersion);
  out += std::string(",\"shortTerm\":") + b(p.shortTerm);
  out += std::string(",\"longTerm\":") + b(p.longTerm);
  out += std::string(",\"autoRead\":") + b(p.autoRead);
  out += std::string(",\"autoWrite\":") + b(p.autoWrite);
  out += std::string(",\"nightlyLearning\":") + b(p.nightlyLearning);
  out += std::string(",\"obsidian\":") + b(p.obsidian);
  out += std::string(",\"graphify\":") + b(p.graphify);
  return out + "}";
}

Json memory_preferences_json(const MemoryPreferences& p) {
  return Json{{"schemaVersion", p.schemaVersion}, {"shortTerm", p.shortTerm}, {"longTerm", p.longTerm},
              {"autoRead", p.autoRead},           {"autoWrite", p.autoWrite}, {"nightlyLearning", p.nightlyLearning},
              {"obsidian", p.obsidian},           {"graphify", p.graphify}};
}

// longTerm is the base of the other features: without it nightlyLearning, obsidian and graphify
// must all be off. With it, nightlyLearning also needs both autoRead and autoWrite, so longTerm
// and nightlyLearning on with autoWrite off is refused. shortTerm is free, and so are autoRead and
// autoWrite while nightlyLearning is off.
common::IoResult<void> check_memory_rules(const MemoryPreferences& p) {
  if (p.schemaVersion != 1) return invalid_input(kMsgUnknownSchema);
  if (p.longTerm) {
    if (p.nightlyLearning && !(p.autoRead && p.autoWrite)) return invalid_input(kMsgNightlyNeedsAuto);
  } else if (p.nightlyLearning || p.obsidian || p.graphify) {
    return invalid_input(kMsgLongTermRequired);
  }
  return {};
}

bool last_server_ok_fresh(const Json& lock_state, const common::Clock& clock) {
  if (!lock_state.is_object()) return false;
  auto it = lock_state.find("last_server_ok");
  if (it == lock_state.end() || !it->is_number()) return false;
  // The age is in seconds and negative for a stamp ahead of the clock: at 1000, a stamp of 1010
  // gives -10, which passes if kServerOkMaxAhead is at least 10. Both limits are inclusive.
  const double age = common::unix_seconds(clock.wall_now()) - it->get<double>();
  return age >= -kServerOkMaxAhead && age <= kServerOkMaxAge;
}

// Returns the account's data folder. Whatever is wrong with the file's type, size or content, or
// with the folders, becomes kMsgLocked; only an unexpected failure to open or read the file keeps
// its own error, so that an I/O fault can be told from a locked state.
common::IoResult<Path> check_lock_state(const Path& root, const common::Clock& clock) {
  const Path file = root / common::kLockStateFile;
  auto meta = common::symlink_metadata(file);
  if (!meta || !S_ISREG(meta->st_mode) || static_cast<std::uint64_t>(meta->st_size) > kLockStateMax)
    return invalid_input(kMsgLocked);
  // The runtime may rewrite the file between the look and the read: the read keeps to the cap too.
  auto opened = common::open_regular_file_nofollow(file);
  if (!opened) {
    if (opened.error().kind == IoErrorKind::InvalidInput || opened.error().kind == IoErrorKind::NotFound)
      return invalid_input(kMsgLocked);
    return std::unexpected(opened.error());
  }
  // One byte more than the limit is asked for, so that a longer text shows by its size instead of
  // passing for one of exactly the limit.
  auto text = common::read_all_fd(opened->fd.get(), kLockStateMax + 1);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kLockStateMax) return invalid_input(kMsgLocked);
  auto parsed = common::read_json_strict(*text);
  if (!parsed || !parsed->is_object()) return invalid_input(kMsgLocked);
  const Json& state = *parsed;
  auto state_it = state.find("state");
  auto id_it = state.find("account_id");
  // Presence and type are tested before get_ref, which throws when the type does not match.
  if (state_it == state.end() || !state_it->is_string()) return invalid_input(kMsgLocked);
  const auto& state_text = state_it->get_ref<const std::string&>();
  if (state_text != "open" && state_text != "background") return invalid_input(kMsgLocked);
  if (id_it == state.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().size() != 16)
    return invalid_input(kMsgLocked);
  if (!last_server_ok_fresh(state, clock)) return invalid_input(kMsgLocked);
  const std::string& account = id_it->get_ref<const std::string&>();
  // The id becomes a folder name below. With only digits and a to f in it, it can hold no slash or
  // dot and so cannot point to another folder.
  if (!is_lower_hex16(account)) return invalid_input(kMsgLocked);
  // Every folder on the way must be a real one, so a link can never lead the settings outside the
  // app-data folder.
  Path path = root;
  // The path is checked at each level, since a look at the full path would judge its last part
  // alone and follow a link higher up.
  for (const std::string_view part : {common::kAccountsFolder, std::string_view(account), common::kAccountDataFolder}) {
    path /= part;
    auto folder = common::symlink_metadata(path);
    if (!folder || !is_real_dir(*folder)) return invalid_input(kMsgLocked);
  }
  return path;
}

common::IoResult<Path> memory_setup_dir(const Path& data, bool create) {
  if (!data.is_absolute()) return invalid_input(kMsgRootNotAbsolute);
  const Path setup = data / common::kMemorySetupFolder;
  // The parent comes first, so the setup folder is looked at or made only under a data folder
  // already found to be real.
  for (const Path& path : {data, setup}) {
    auto meta = common::symlink_metadata(path);
    if (meta) {
      if (!is_real_dir(*meta)) return invalid_input(kMsgUnsafeSetupDir);
      continue;
    }
    if (meta.error().kind != IoErrorKind::NotFound) return std::unexpected(meta.error());
    // A reader gets the path even though the folder is missing; check_preferences_file then finds
    // no file there and reports it as absent.
    if (!create) return setup;
    auto made = make_dirs(path);
    if (!made) return std::unexpected(made.error());
  }
  return setup;
}

// Gives false for an absent file, true for a regular one within the size limit, and an error for
// everything else. Absence is thus a normal answer, not a failure.
common::IoResult<bool> check_preferences_file(const Path& path) {
  auto meta = common::symlink_metadata(path);
  if (!meta) {
    if (meta.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(meta.error());
  }
  // Only a regular file is ever opened: a FIFO or a device is refused like a link.
  if (!S_ISREG(meta->st_mode) || static_cast<std::uint64_t>(meta->st_size) > kMemorySetupMax)
    return invalid_input(kMsgUnsafePrefsFile);
  return true;
}

common::IoResult<std::pair<MemoryPreferences, bool>> read_memory_preferences(const Path& root,
                                                                             const common::Clock& clock) {
  auto data = check_lock_state(root, clock);
  if (!data) return std::unexpected(data.error());
  auto setup = memory_setup_dir(*data, false);
  if (!setup) return std::unexpected(setup.error());
  const Path file = *setup / common::kMemorySetupFile;
  auto present = check_preferences_file(file);
  if (!present) return std::unexpected(present.error());
  // Without a file the answer is a default record, and the false tells the caller that nothing was
  // saved yet.
  if (!*present) return std::pair{MemoryPreferences{}, false};
  auto text = read_regular_capped(file, kMemorySetupMax + 1);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMemorySetupMax) return invalid_input(kMsgOversizedPrefs);
  auto prefs = memory_preferences_from_text(*text);
  if (!prefs) return invalid_input(kMsgInvalidPrefs);
  // The file may hold a well-formed record that breaks the rules, so they are applied on reading
  // too.
  auto rules = check_memory_rules(*prefs);
  if (!rules) return std::unexpected(rules.error());
  return std::pair{*prefs, true};
}

common::IoResult<void> save_memory_preferences(const Path& root, const MemoryPreferences& prefs,
                                               const common::Clock& clock) {
  auto data = check_lock_state(root, clock);
  if (!data) return std::unexpected(data.error());
  // The rules come before memory_setup_dir, which creates folders here: a refused record leaves
  // the disk untouched.
  auto rules = check_memory_rules(prefs);
  if (!rules) return rules;
  auto setup = memory_setup_dir(*data, true);
  if (!setup) return std::unexpected(setup.error());
  const Path file = *setup / common::kMemorySetupFile;
  // Whether the file exists does not matter for a save, but a link, another file type or an
  // oversized file at this path stops it rather than being replaced.
  auto present = check_preferences_file(file);
  if (!present) return std::unexpected(present.error());
  const std::string text = memory_preferences_text(prefs);
  // A longer text would be refused by the next read, so it must not replace a readable file.
  if (text.size() > kMemorySetupMax) return invalid_input(kMsgPrefsTooLarge);
  // A temporary file with a random name, flushed, then one rename: a failed save leaves the old file.
  return common::atomic_write(file, text, 0600);
}

common::IoResult<Path> local_vault_dirs(const Path& root, const common::Clock& clock) {
  auto data = check_lock_state(root, clock);
  if (!data) return std::unexpected(data.error());
  auto setup = memory_setup_dir(*data, true);
  if (!setup) return std::unexpected(setup.error());
  const Path vault = *data / common::kVaultFolder;
  // The vault comes before its two subfolders, so that each parent is checked first. Folders that
  // exist are only checked, so a call that failed halfway can be repeated and makes just what is
  // still absent.
  for (const Path& path : {vault, vault / common::kVaultNotesFolder, vault / common::kVaultGraphFolder}) {
    auto meta = common::symlink_metadata(path);
    if (meta) {
      if (!is_real_dir(*meta)) return invalid_input(kMsgUnsafeVault);
      continue;
    }
    if (meta.error().kind != IoErrorKind::NotFound) return std::unexpected(meta.error());
    auto made = make_dirs(path);
    if (!made) return std::unexpected(made.error());
  }
  return vault;
}

std::string memory_setup_error_text(const Path& root, std::string_view fallback, const common::Clock& clock) {
  // The lock check is run afresh because the error that led here is not passed in. If it fails
  // now, for whatever reason, the sign-in text wins over the caller's fallback.
  if (!check_lock_state(root, clock)) return std::string(kTextSignInFirst);
  return std::string(fallback);
}

std::expected<Json, std::string> read_memory_setup_status(const std::optional<Path>& root, const common::Clock& clock) {
  if (!root) return std::unexpected(std::string(kTextNoPrivateDir));
  auto read = read_memory_preferences(*root, clock);
  if (!read) return std::unexpected(memory_setup_error_text(*root, kTextNotVerified, clock));
  const auto& [prefs, configured] = *read;
  bool vault_available = false;
  // Asking for the status can create the vault folders. With longTerm and autoWrite on they are
  // made even if autoRead is off; with both auto switches off nothing is made and the vault is
  // reported as unavailable.
  if (prefs.longTerm && (prefs.autoRead || prefs.autoWrite)) {
    auto vault = local_vault_dirs(*root, clock);
    if (!vault) return std::unexpected(memory_setup_error_text(*root, kTextVaultUnavailable, clock));
    vault_available = true;
  }
  return Json{{"preferences", memory_preferences_json(prefs)},
              {"configured", configured},
              {"localVaultAvailable", vault_available},
              {"active", false},
              {"status", std::string(kMemoryStatusText)}};
}

std::expected<Json, std::string> save_memory_setup(const std::optional<Path>& root, const MemoryPreferences& prefs,
                                                   const common::Clock& clock) {
  if (!root) return std::unexpected(std::string(kTextNoPrivateDir));
  auto saved = save_memory_preferences(*root, prefs, clock);
  if (!saved) return std::unexpected(memory_setup_error_text(*root, kTextNotSaved, clock));
  // The answer is read back from disk, so it shows what was stored. This step can still fail, for
  // instance at the vault folders, and the caller then gets an error although the record was
  // saved.
  return read_memory_setup_status(root, clock);
}

}  // namespace vostrel::provisioning
