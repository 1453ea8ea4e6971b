/*
 * Brings the program folder back to one complete folder after a swap that stopped halfway.
 * settle_program_folder first lists the leftovers whose process no longer runs, then puts one back
 * if the program folder is gone, then checks the folder at its usual path and only then deletes
 * leftovers. leftover_name builds the names that find_leftovers recognises, so the two must change
 * together.
 */
#include "install_contract/program_folder_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "install_contract/program_folder.hpp"
#include "platform/process_alive.hpp"

namespace vostrel::install_contract {

namespace {

// Nine digits reach at most 999999999, which fits std::uint32_t; a tenth could overflow the sum in
// still_running. A longer id counts as not running.
constexpr std::size_t kPidDigitsMax = 9;

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the process named by a leftover's decimal id runs.
bool still_running(std::string_view pid) {
  if (pid.size() > kPidDigitsMax) return false;
  std::uint32_t value = 0;
  for (char c : pid) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return platform::is_process_alive(value);
}

struct Leftovers {
  std::vector<common::Path> old_folders;
  std::vector<common::Path> new_folders;
};

std::expected<Leftovers, std::string> find_leftovers(const common::Path& program_folder) {
  const common::Path parent = program_folder.parent_path();
  const std::string stem = "." + program_folder.filename().string() + ".";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  if (!dir) return std::unexpected(errno_text("opendir " + parent.string(), errno));
  Leftovers found;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
    // zero set beforehand tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(errno_text("readdir " + parent.string(), errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!name.starts_with(stem)) continue;
    const std::string_view rest = name.substr(stem.size());
    for (auto [kind, into] :
         {std::pair{kLeftoverOld, &found.old_folders}, std::pair{kLeftoverNew, &found.new_folders}}) {
      // With the kind "new", "new-4312" passes and gives the id "4312"; "new-" is too short and
      // "newer-1" has no dash in the fourth place.
      if (rest.size() <= kind.size() + 1 || !rest.starts_with(kind) || rest[kind.size()] != '-') continue;
      const std::string_view pid = rest.substr(kind.size() + 1);
      if (!all_digits(pid)) continue;
      // A running installer's work is its own.
      if (still_running(pid)) continue;
      into->push_back(parent / std::string(name));
    }
  }
  // Directory order is arbitrary; sorting makes the choice of candidate repeatable. The order is
  // by text, not by age: id 1000 comes before 999.
  std::sort(found.old_folders.begin(), found.old_folders.end());
  std::sort(found.new_folders.begin(), found.new_folders.end());
  return found;
}

void flush_folder(const common::Path& folder) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

common::Path leftover_name(const common::Path& program_folder, std::string_view kind, long pid) {
  return program_folder.parent_path() /
         ("." + program_folder.filename().string() + "." + std::string(kind) + "-" + std::to_string(pid));
}

std::expected<void, std::string> settle_program_folder(const common::Path& program_folder) {
  auto found = find_leftovers(program_folder);
  if (!found) return std::unexpected(found.error());
  struct stat st {};
  if (::lstat(program_folder.c_str(), &st) != 0) {
    // Only ENOENT shows that the folder is gone; after another error a rename could hit a folder
    // that exists.
    if (errno != ENOENT) return std::unexpected(errno_text("lstat " + program_folder.string(), errno));
    // Stopped between the two renames: the old folder goes back, or else the new one comes in.
    std::vector<common::Path> candidates = found->old_folders;
    candidates.insert(candidates.end(), found->new_folders.begin(), found->new_folders.end());
    const auto whole = std::find_if(candidates.begin(), candidates.end(),
                                    [](const common::Path& c) { return check_program_folder(c).has_value(); });
    if (whole == candidates.end())
      return std::unexpected("no program folder at " + program_folder.string() + " and none beside it to put back");
    if (::rename(whole->c_str(), program_folder.c_str()) != 0)
      return std::unexpected(errno_text("rename " + whole->string(), errno));
    // Flushes the parent's entries so that the rename is recorded before other leftovers are
    // deleted; a failed flush is ignored.
    flush_folder(program_folder.parent_path());
  }
  // Only a complete program folder makes what lies beside it expendable.
  if (auto complete = check_program_folder(program_folder); !complete)
    return std::unexpected("not a program folder: " + complete.error());
  // A folder just renamed into place is still listed under its former path, where nothing is left
  // to remove. A failed removal does not fail the call.
  for (const auto* list : {&found->old_folders, &found->new_folders})
    for (const auto& leftover : *list) (void)common::remove_tree_nofollow(leftover);
  return {};
}

}  // namespace vostrel::install_contract
