#include "provisioning/runtime_extract.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "provisioning/manifest.hpp"
#include "provisioning/member_digests.hpp"
#include "provisioning/read_ahead.hpp"

namespace vostrel::provisioning {

using common::invalid_data;
using common::io_fail;
using common::IoErrorKind;
using common::IoResult;
using common::Path;

namespace {

using common::sys_error;

constexpr std::size_t kDigestHexSize = 64;

// Saturates instead of wrapping, so a crafted size can never bring the total back under the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Creates one folder level, or accepts a folder (never a link) that is already there.
IoResult<void> make_dir_level(const Path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return sys_error(err);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_error(errno);
  if (!S_ISDIR(st.st_mode)) return sys_error(EEXIST);
  return {};
}

// The folders below the staging folder this extraction made (or found made by itself): a member
// whose parent is known needs no mkdir and no lstat.
using MadeFolders = std::unordered_set<std::string>;

// Creates root/name and every missing level above it; name is an accepted member name.
IoResult<void> make_dirs_below(const Path& root, std::string_view name, MadeFolders& made) {
  if (made.contains(std::string(name))) return {};
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    end = name.find('/', end + 1);
    const std::string level(name.substr(0, end));
    if (made.contains(level)) continue;
    if (auto r = make_dir_level(root / level); !r) return r;
    made.insert(level);
  }
  return {};
}

IoResult<void> make_parents_below(const Path& root, std::string_view name, MadeFolders& made) {
  auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return {};
  return make_dirs_below(root, name.substr(0, slash), made);
}

// The folder below the staging folder that the file members go into, kept open while members of
// the same folder follow one another (a file is then created relative to it, without walking the
// whole path again). It is a folder this extraction made; no link stands anywhere below the
// staging folder before the end.
struct OpenFolder {
  std::string name;
  common::UniqueFd fd;
};

IoResult<int> member_folder(const Path& staging_dir, const std::string& name, OpenFolder& open) {
  if (open.fd && open.name == name) return open.fd.get();
  const Path folder = name.empty() ? staging_dir : staging_dir / name;
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_error(errno);
  open.name = name;
  open.fd = std::move(fd);
  return open.fd.get();
}

// True when a file created in the folder with mode 0700 or 0600 gets exactly that mode: the
// process umask takes none of the owner's bits and no default ACL is inherited there. Otherwise
// each member's mode is set after its creation.
bool creation_mode_is_exact(const Path& folder) {
  auto status = common::read_regular_file_nofollow("/proc/self/status", 1 << 16);
  if (!status) return false;
  const auto at = status->find("\nUmask:");
  if (at == std::string::npos) return false;
  const unsigned long mask = std::strtoul(status->c_str() + at + 7, nullptr, 8);
  if ((mask & 0700) != 0) return false;
  if (::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Opens one part after checking its pin's form, its kind and its size. Its digest is taken while it
// is read (hashing_reader, then rest_of_part_digest).
IoResult<common::UniqueFd> open_pinned_part(const RuntimeArchivePart& part) {
  if (!is_lower_hex_digest(part.sha256)) return invalid_data(kMsgUnpinnedArchive);
  auto meta = common::symlink_metadata(part.path);
  if (!meta) return std::unexpected(meta.error());
  if (S_ISLNK(meta->st_mode)) return invalid_data(kMsgUnpinnedArchive);
  common::UniqueFd fd(::open(part.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sys_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != part.size)
    return invalid_data(kMsgArchiveSizeDiffers);
  return fd;
}

// Reads the part's file, feeding every byte read to its digest on the way (on the thread that
// reads the file ahead of the inflating one).
ByteReader hashing_reader(int fd, common::Sha256& digest) {
  return [fd, &digest](char* out, std::size_t n) -> IoResult<std::size_t> {
    for (;;) {
      auto r = ::read(fd, out, n);
      if (r >= 0) {
        digest.update(out, static_cast<std::size_t>(r));
        return static_cast<std::size_t>(r);
      }
      if (errno != EINTR) return std::unexpected(common::io_error_from_errno(errno));
    }
  };
}

// The part's digest once what the reading thread left unread (after an early end of its members)
// is read as well: the digest of the whole file, as 64 lower-case hex digits.
IoResult<std::string> rest_of_part_digest(int fd, common::Sha256& digest, std::vector<char>& buffer) {
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return common::to_hex_lower(digest.finish());
}

// The names of the link members so far. A link is made only once every member is written, so a
// member named below a link, or a link where a folder was made, would leave a tree that is not
// the one the manifest lists (or have a link stand where a folder holds members): both are
// refused as the name taken twice.
bool below_a_link(std::string_view name, const std::unordered_set<std::string>& link_names) {
  if (link_names.empty()) return false;
  for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    if (link_names.contains(std::string(name.substr(0, slash)))) return true;
  }
  return false;
}

// Where a link leads once every link on the way is followed as the system would follow it, as the
// components below the runtime folder; none when the way climbs out of the runtime folder or
// follows more than kMaxLinkHops links (a loop, or a chain no runtime needs).
constexpr int kMaxLinkHops = 40;
using LinkTargets = std::unordered_map<std::string, std::string>;

std::string joined(const std::vector<std::string_view>& components) {
  std::string out;
  for (auto c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool resolve_inside(const LinkTargets& links, std::vector<std::string_view>& at, std::string_view target, int& hops) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = target.find('/', start);
    const auto component =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!component.empty() && component != ".") {
      at.push_back(component);
      if (auto link = links.find(joined(at)); link != links.end()) {
        if (++hops > kMaxLinkHops) return false;
        at.pop_back();
        if (!resolve_inside(links, at, link->second, hops)) return false;
      }
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Every link must lead inside the runtime folder also when it goes through other links.
IoResult<void> check_link_chains(const std::vector<std::pair<std::string, std::string>>& links) {
  LinkTargets targets;
  for (const auto& [name, target] : links) targets.emplace(name, target);
  for (const auto& [name, target] : links) {
    std::vector<std::string_view> at;
    std::string_view folder(name);
    for (auto slash = folder.find('/'); slash != std::string_view::npos; slash = folder.find('/')) {
      at.push_back(folder.substr(0, slash));
      folder.remove_prefix(slash + 1);
    }
    int hops = 1;  // the link itself, as the system counts it
    if (!resolve_inside(targets, at, target, hops)) return invalid_data(kMsgLinkLeavesRuntime);
  }
  return {};
}

// Makes the recorded links in archive order. Their folders are folders this extraction made, and
// nothing else stands at their names, so each is a new link and none is made through another.
IoResult<void> make_links(const Path& staging_dir, const std::vector<std::pair<std::string, std::string>>& links) {
  for (const auto& [name, target] : links) {
    if (::symlink(target.c_str(), (staging_dir / name).c_str()) != 0) return sys_error(errno);
  }
  return {};
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<RuntimeArchivePart> list_runtime_archive_parts(const std::vector<PrerequisiteArtifact>& artifacts,
                                                           std::string_view target, const Path& downloads_dir) {
  std::vector<RuntimeArchivePart> parts;
  for (const auto& a : artifacts) {
    if (a.target != target || a.id.size() < 8 || !a.id.starts_with("runtime-")) continue;
    parts.push_back(RuntimeArchivePart{downloads_dir / a.sha256, a.sha256, a.size});
  }
  return parts;
}

bool is_reserved_device_name(std::string_view component) {
  auto stem = component.substr(0, component.find('.'));
  std::string upper(stem);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
      upper[3] <= '9') {
    return true;
  }
  return !component.empty() && (component.back() == '.' || component.back() == ' ');
}

IoResult<std::string> check_member_name(std::string_view raw) {
  if (!common::is_valid_utf8(raw)) return invalid_data(kMsgNonUtf8Name);
  std::string_view name = raw;
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return invalid_data(kMsgUnsafeName);
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return invalid_data(kMsgUnsafeName);
  for (char32_t c : common::decode_utf8(name)) {
    if (is_control(c)) return invalid_data(kMsgUnsafeName);
  }
  if (name.find("  ") != std::string_view::npos) return invalid_data(kMsgUnsafeName);
  if (name.starts_with('/')) return invalid_data(kMsgUnsafeName);
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == ".." || is_reserved_device_name(component)) {
      return invalid_data(kMsgUnsafeName);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

IoResult<std::string> check_link_target(std::string_view member_name, std::string_view raw) {
  if (!common::is_valid_utf8(raw)) return invalid_data(kMsgNonUtf8LinkTarget);
  if (raw.empty() || raw.find('\0') != std::string_view::npos || raw.find(':') != std::string_view::npos ||
      raw.find('\\') != std::string_view::npos || raw.starts_with('/')) {
    return invalid_data(kMsgUnsafeLinkTarget);
  }
  // The target stands on the saved manifest's line after "link:": a line break or two spaces in a
  // row would make a manifest the file check reads back otherwise, so that the runtime, once made,
  // failed every check.
  if (raw.find("  ") != std::string_view::npos) return invalid_data(kMsgUnsafeLinkTarget);
  for (char32_t c : common::decode_utf8(raw)) {
    if (is_control(c)) return invalid_data(kMsgUnsafeLinkTarget);
  }
  long depth = static_cast<long>(std::count(member_name.begin(), member_name.end(), '/'));
  std::size_t start = 0;
  for (;;) {
    auto slash = raw.find('/', start);
    auto component = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == "..") {
      if (--depth < 0) return invalid_data(kMsgLinkLeavesRuntime);
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(raw);
}

IoResult<void> copy_archive_member(int folder_fd, const std::string& leaf, TarReader& content,
                                   std::uint64_t declared_size, bool owner_executable, bool creation_mode_exact,
                                   MemberDigests& digests) {
  const mode_t mode = owner_executable ? 0700 : 0600;
  common::UniqueFd fd(::openat(folder_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys_error(errno);
  // The process umask or an inherited default ACL must not narrow what the member gets; set-id bits
  // never appear.
  if (!creation_mode_exact && ::fchmod(fd.get(), mode) != 0) return sys_error(errno);
  std::uint64_t copied = 0;
  for (;;) {
    // Read straight into the digest's space, written from there and then handed to the digest.
    const auto left = declared_size > copied ? declared_size - copied : 1;
    auto space = digests.space(static_cast<std::size_t>(std::min<std::uint64_t>(left, kExtractBufferSize)));
    auto n = content.read_content(space.data(), std::min(space.size(), kExtractBufferSize));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = common::write_all_fd(fd.get(), std::string_view(space.data(), *n)); !w)
      return std::unexpected(w.error());
    digests.commit(*n);
    copied += *n;
  }
  if (copied != declared_size) return invalid_data(kMsgTruncatedMember);
  if (declared_size >= kExtractBufferSize && ::fsync(fd.get()) != 0) return sys_error(errno);
  if (auto closed = fd.close(); !closed) return closed;
  digests.end_item();
  return {};
}

IoResult<std::string> verify_and_extract_archive(const std::vector<RuntimeArchivePart>& parts, const Path& staging_dir,
                                                 std::string_view bundle_pin, std::string_view manifest_pin,
                                                 const ExtractLimits& limits) {
  std::map<std::string, std::string> entries;
  std::vector<std::pair<std::string, std::string>> links;
  std::uint64_t members = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t manifest_bytes = 0;
  std::vector<char> buffer(kExtractBufferSize);
  MemberDigests digests;
  std::vector<std::string*> file_values;  // the manifest values of file members, in archive order
  OpenFolder open_folder;                 // the folder the last file member went into
  const bool creation_mode_exact = creation_mode_is_exact(staging_dir);

  MadeFolders made;
  std::unordered_set<std::string> link_names;
  // Every inflated byte but member headers and padding: the declared sizes of file members and
  // whatever the tar reader passes over, in all parts together.
  std::uint64_t skipped_before = 0;

  // The members of one part, read while the part is hashed. Every reader and the inflating thread
  // have ended when it returns, whether the members ended early or not.
  auto extract_members = [&](int fd, common::Sha256& part_digest) -> IoResult<void> {
    // Three threads side by side: one reads and hashes the part, one inflates it, this one writes.
    ReadAhead compressed(hashing_reader(fd, part_digest), kExtractBufferSize);
    GzipReader gzip(compressed.as_reader(), kExtractBufferSize);
    ReadAhead inflated(gzip.as_reader());
    TarReader tar(inflated.as_reader());
    auto counted = [&] { return saturating_add(saturating_add(total_bytes, skipped_before), tar.skipped_bytes()); };
    for (;;) {
      const auto used = saturating_add(total_bytes, skipped_before);
      tar.set_skip_budget(used >= limits.max_total_bytes ? 0 : limits.max_total_bytes - used);
      auto next = tar.next();
      if (!next) {
        if (next.error().message == kTarSkipBudget) return invalid_data(kMsgByteCeiling);
        return std::unexpected(next.error());
      }
      if (!*next) break;
      const TarMember& member = **next;
      if (++members > limits.max_members) return invalid_data(kMsgTooManyMembers);
      auto name = check_member_name(member.name);
      if (!name) return std::unexpected(name.error());
      if (static_cast<std::uint64_t>(std::count(name->begin(), name->end(), '/')) + 1 > limits.max_depth) {
        return invalid_data(kMsgMemberTooDeep);
      }
      if (below_a_link(*name, link_names)) return invalid_data(kMsgDuplicateMember);

      if (member.kind == TarMemberKind::Directory) {
        if (link_names.contains(*name)) return invalid_data(kMsgDuplicateMember);
        if (auto r = make_dirs_below(staging_dir, *name, made); !r) return std::unexpected(r.error());
        continue;
      }
      if (auto r = make_parents_below(staging_dir, *name, made); !r) return std::unexpected(r.error());

      std::string value;
      if (member.kind == TarMemberKind::File) {
        total_bytes = saturating_add(total_bytes, member.size);
        if (counted() > limits.max_total_bytes) return invalid_data(kMsgByteCeiling);
        // A link of that name left nothing on disk, so the create below would succeed: refuse
        // before anything is written for it. A repeated file fails on the create itself.
        if (auto seen = entries.find(*name); seen != entries.end() && seen->second.starts_with("link:")) {
          return invalid_data(kMsgDuplicateMember);
        }
        const auto slash = name->rfind('/');
        auto folder = member_folder(staging_dir, slash == std::string::npos ? "" : name->substr(0, slash), open_folder);
        if (!folder) return std::unexpected(folder.error());
        auto copied = copy_archive_member(*folder, name->substr(slash + 1), tar, member.size, (member.mode & 0100) != 0,
                                          creation_mode_exact, digests);
        if (!copied) return std::unexpected(copied.error());
      } else if (member.kind == TarMemberKind::SymbolicLink) {
        if (!member.link_name) return invalid_data(kMsgLinkWithoutTarget);
        auto link = check_link_target(*name, *member.link_name);
        if (!link) return std::unexpected(link.error());
        if (made.contains(*name)) return invalid_data(kMsgDuplicateMember);
        link_names.insert(*name);
        links.emplace_back(*name, *link);
        value = "link:" + *link;
      } else {
        return invalid_data(kMsgUnsupportedMemberType);
      }

      // A file's value is its digest, filled in once the digests are all taken.
      const bool is_file = member.kind == TarMemberKind::File;
      manifest_bytes = saturating_add(manifest_bytes, (is_file ? kDigestHexSize : value.size()) + 2 + name->size() + 1);
      if (manifest_bytes > limits.max_manifest_bytes) return invalid_data(kMsgManifestTooLarge);
      auto [entry, added] = entries.emplace(*name, std::move(value));
      if (!added) return invalid_data(kMsgDuplicateMember);
      if (is_file) file_values.push_back(&entry->second);
    }
    skipped_before = saturating_add(skipped_before, tar.skipped_bytes());
    return {};
  };

  for (const auto& part : parts) {
    auto fd = open_pinned_part(part);
    if (!fd) return std::unexpected(fd.error());
    common::Sha256 part_digest;
    auto extracted = extract_members(fd->get(), part_digest);
    // The part's pin decides first, as if it had been proven before any member was read: a part
    // that is not the pinned one fails with that, whatever its members did.
    auto digest = rest_of_part_digest(fd->get(), part_digest, buffer);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != part.sha256) return invalid_data(kMsgArchiveHashDiffers);
    if (!extracted) return std::unexpected(extracted.error());
  }
  auto file_digests = digests.finish();
  if (file_digests.size() != file_values.size()) return invalid_data(kMsgExtractionIncomplete);
  for (std::size_t i = 0; i < file_values.size(); ++i) *file_values[i] = std::move(file_digests[i]);

  auto bundle = entries.find("bundle.json");
  if (bundle == entries.end() || bundle->second != bundle_pin) return invalid_data(kMsgBundleDiffers);
  std::string text = format_runtime_manifest(entries);
  if (common::sha256_hex(text) != manifest_pin) return invalid_data(kMsgManifestDiffers);
  // Links only now, with every member written and both pins proven.
  if (auto r = check_link_chains(links); !r) return std::unexpected(r.error());
  if (auto r = make_links(staging_dir, links); !r) return std::unexpected(r.error());
  std::error_code ec;
  (void)std::filesystem::canonical(staging_dir, ec);
  if (ec) return io_fail(common::io_error_kind_from_errno(ec.value()), ec.message());
  return text;
}

IoResult<void> remove_stale_dir(const Path& path) {
  auto meta = common::symlink_metadata(path);
  if (!meta) {
    if (meta.error().kind == IoErrorKind::NotFound) return {};
    return std::unexpected(meta.error());
  }
  if (!S_ISDIR(meta->st_mode)) return invalid_data(kMsgStagingNotDirectory);
  return common::remove_tree_nofollow(path);
}

IoResult<void> move_into_place(const Path& from, const Path& to, common::Clock& clock) {
  constexpr int kAttempts = 31;
  for (int attempt = 1;; ++attempt) {
    // Never replaces: the caller proved the name free under its lock, and a tree that appeared
    // meanwhile must not be swapped out.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if ((err != EACCES && err != EPERM && err != EBUSY) || attempt == kAttempts) return sys_error(err);
    clock.sleep_for(std::chrono::seconds(1));
  }
}

IoResult<common::UniqueFd> take_exclusive_file_lock(const Path& lock_path) {
  common::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return sys_error(errno);
  // flock, not fcntl: two locks taken in one process must exclude each other too.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return sys_error(errno);
  }
  return fd;
}

IoResult<Path> extract_runtime_archive(const Path& app_data_dir, std::string_view folder_name,
                                       const std::vector<RuntimeArchivePart>& parts, std::string_view bundle_pin,
                                       std::string_view manifest_pin, const ExtractLimits& limits,
                                       common::Clock& clock) {
  if (!is_plain_folder_name(folder_name) || parts.empty() || !is_lower_hex_digest(bundle_pin) ||
      !is_lower_hex_digest(manifest_pin) || common::is_link(app_data_dir)) {
    return invalid_data(kMsgInvalidExtractionRequest);
  }
  const std::string name(folder_name);
  auto lock = take_exclusive_file_lock(app_data_dir / ("." + name + ".lock"));
  if (!lock) return std::unexpected(lock.error());

  const Path output = app_data_dir / name;
  if (common::path_exists_nofollow(output)) return invalid_data(kMsgOutputExists);
  const Path staging = app_data_dir / ("." + name + ".staging");
  if (auto r = remove_stale_dir(staging); !r) return std::unexpected(r.error());
  if (::mkdir(staging.c_str(), 0700) != 0) return sys_error(errno);

  const Path manifest_path = app_data_dir / (name + ".manifest");
  auto fail = [&](common::IoError error) -> std::unexpected<common::IoError> {
    (void)common::remove_tree_nofollow(staging);
    (void)::unlink(manifest_path.c_str());
    return std::unexpected(std::move(error));
  };

  auto text = verify_and_extract_archive(parts, staging, bundle_pin, manifest_pin, limits);
  if (!text) return fail(text.error());
  // Through a new temporary file and a rename: a link planted at the name is replaced, never
  // followed out of the app-data folder.
  if (auto w = common::atomic_write(manifest_path, *text, 0600); !w) return fail(w.error());
  if (auto m = move_into_place(staging, output, clock); !m) return fail(m.error());
  return output;
}

}  // namespace vostrel::provisioning
