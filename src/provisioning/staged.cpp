/*
 * Compares the files of one folder with a target's catalog artifacts, looking for each artifact
 * under its SHA-256 digest as the file name. Verification only reads, the status JSON is built
 * from its result, and repair deletes files that do not match. Verification and repair start
 * alike: filter the catalog by target, check the folder's parent, then look at the folder itself
 * without following a link. Files in the folder that no artifact of the target names are never
 * looked at.
 */
#include "provisioning/staged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/crypto.hpp"
#include "provisioning/download.hpp"

namespace vostrel::provisioning {
namespace {

using common::invalid_input;
using common::IoErrorKind;
using common::IoResult;
using common::Path;

// lstat, with a missing path as nullopt.
IoResult<std::optional<struct stat>> look(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Other failures, such as EACCES or ENOTDIR, stay errors, so a
    // path that could not be examined is not reported as absent.
    if (errno == ENOENT) return std::optional<struct stat>{};
    return std::unexpected(common::io_error_from_errno(errno));
  }
  return std::optional<struct stat>(st);
}

std::vector<PrerequisiteArtifact> artifacts_of(const TrustedCatalog& catalog, std::string_view target) {
  std::vector<PrerequisiteArtifact> out;
  for (const auto& a : catalog.artifacts) {
    if (a.target == target) out.push_back(a);
  }
  return out;
}

// Looks at the immediate parent only. A missing parent passes, but a symbolic link is refused even
// when it leads to a directory, because look does not follow it.
IoResult<void> check_parent(const Path& folder) {
  Path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return {};
  auto meta = look(parent);
  if (!meta) return std::unexpected(meta.error());
  if (*meta && !S_ISDIR((*meta)->st_mode)) return invalid_input(kMsgUnsafeStagingParent);
  return {};
}

// Hashes the open file from start to end in 8 KiB reads.
IoResult<std::string> sha256_fd(int fd) {
  std::array<char, 8192> buffer{};
  return common::sha256_hex_of_fd(fd, buffer);
}

}  // namespace

// A missing file yields an entry with false, while a wrong type, size or hash fails the whole
// call. In a returned list, false therefore means absent, never damaged.
IoResult<std::vector<StagedComponent>> verify_staged_components(const TrustedCatalog& catalog, std::string_view target,
                                                                const Path& folder) {
  std::vector<StagedComponent> out;
  auto artifacts = artifacts_of(catalog, target);
  if (artifacts.empty()) return out;
  if (auto r = check_parent(folder); !r) return std::unexpected(r.error());
  auto dir = look(folder);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) {
    for (auto& a : artifacts) out.emplace_back(std::move(a), false);
    return out;
  }
  if (!S_ISDIR((*dir)->st_mode)) return invalid_input(kMsgStagingDirectoryUnsafe);

  for (auto& a : artifacts) {
    // Must come before the digest is joined to the folder as a file name.
    if (auto r = check_prerequisite_artifact(a); !r) return std::unexpected(r.error());
    Path file = folder / a.sha256;
    auto meta = look(file);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) {
      out.emplace_back(std::move(a), false);
      continue;
    }
    if (!S_ISREG((*meta)->st_mode) || static_cast<std::uint64_t>((*meta)->st_size) != a.size) {
      return invalid_input(kMsgStagedSizeOrType);
    }
    // O_NOFOLLOW|O_NONBLOCK: a link swapped in is refused and a FIFO never blocks the open.
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) return invalid_input(kMsgStagedChanged);
      return std::unexpected(common::io_error_from_errno(errno));
    }
    // Examines the opened file itself, since the path may have changed after the lstat. Its size
    // was already matched to the pin, so equality here carries that over: with a pin of 1000, an
    // lstat of 1000 and 1200 now, the call fails before hashing.
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return std::unexpected(common::io_error_from_errno(errno));
    if (!S_ISREG(now.st_mode) || now.st_size != (*meta)->st_size) return invalid_input(kMsgStagedChanged);
    // Non-blocking mode was needed only for the open; a failure to clear it is ignored because it
    // does not affect reads of a regular file.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto sum = sha256_fd(fd.get());
    if (!sum) return std::unexpected(sum.error());
    if (*sum != a.sha256) return invalid_input(kMsgStagedHashMismatch);
    out.emplace_back(std::move(a), true);
  }
  return out;
}

// Every verification error becomes the same message, so callers cannot tell a damaged file from an
// I/O failure here.
std::expected<common::Json, std::string> component_status_json(const TrustedCatalog& catalog, std::string_view target,
                                                               const Path& folder) {
  auto list = verify_staged_components(catalog, target, folder);
  if (!list) return std::unexpected(std::string(kMsgStagedIntegrityInvalid));
  common::Json components = common::Json::array();
  // Starting from the list being non-empty keeps a target without artifacts from counting as
  // complete. With two artifacts and one verified, approved is true and allComplete false; with
  // none, both are false.
  bool all = !list->empty();
  for (const auto& [a, verified] : *list) {
    components.push_back(common::Json{{"id", a.id},
                                      {"size", a.size},
                                      {"license", a.license},
                                      {"verified", verified},
                                      {"status", verified ? kStatusVerifiedStaged : kStatusNotInstalled}});
    all = all && verified;
  }
  return common::Json{{"components", components}, {"approved", !list->empty()}, {"allComplete", all}};
}

// Works in two passes: the first only collects mismatches, so an error there leaves the folder
// untouched. An error in the second pass can follow earlier deletions, whose count is then not
// returned.
IoResult<std::uint64_t> repair_staged_downloads(const TrustedCatalog& catalog, std::string_view target,
                                                const Path& folder) {
  auto artifacts = artifacts_of(catalog, target);
  if (artifacts.empty()) return invalid_input(kMsgNoApprovedDownload);
  if (auto r = check_parent(folder); !r) return std::unexpected(r.error());
  auto dir = look(folder);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::uint64_t{0};
  if (!S_ISDIR((*dir)->st_mode)) return invalid_input(kMsgUnsafeRepairDirectory);

  struct Candidate {
    Path path;
    off_t length;
  };
  std::vector<Candidate> candidates;
  for (const auto& a : artifacts) {
    if (auto r = check_prerequisite_artifact(a); !r) return std::unexpected(r.error());
    Path file = folder / a.sha256;
    auto meta = look(file);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) continue;
    if (!S_ISREG((*meta)->st_mode)) return invalid_input(kMsgNonregularRepairCandidate);
    // A wrong size already proves a mismatch, so only files of the pinned size are hashed.
    if (static_cast<std::uint64_t>((*meta)->st_size) == a.size) {
      auto sum = sha256_file(file);
      if (!sum) return std::unexpected(sum.error());
      if (*sum == a.sha256) continue;
    }
    candidates.push_back({file, (*meta)->st_size});
  }

  std::uint64_t removed = 0;
  for (const auto& c : candidates) {
    struct stat st {};
    // Looks again just before deleting: a candidate whose type or length changed since the first
    // pass stops the repair, and one that has vanished is an error.
    if (::lstat(c.path.c_str(), &st) != 0) return std::unexpected(common::io_error_from_errno(errno));
    if (!S_ISREG(st.st_mode) || st.st_size != c.length) return invalid_input(kMsgRepairCandidateChanged);
    if (::unlink(c.path.c_str()) != 0) return std::unexpected(common::io_error_from_errno(errno));
    ++removed;
  }
  return removed;
}

}  // namespace vostrel::provisioning
