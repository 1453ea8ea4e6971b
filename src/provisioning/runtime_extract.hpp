// Turns the pinned runtime archive parts into a runtime folder: every part re-verified against its
// pins, all members unpacked under strict name rules and limits into a private staging folder, the
// result proven against the two runtime pins, and only then the saved manifest written and the
// staging folder moved into place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/manifest.hpp"
#include "provisioning/member_digests.hpp"
#include "provisioning/tar_reader.hpp"

namespace vostrel::provisioning {

struct RuntimeArchivePart {
  common::Path path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const RuntimeArchivePart&) const = default;
};

// The limits activation passes.
inline constexpr std::uint64_t kRuntimeMaxTotalBytes = 17'179'869'184ULL;  // 16 GiB
inline constexpr std::uint64_t kRuntimeMaxMembers = 250'000;
inline constexpr std::size_t kExtractBufferSize = 1 << 20;
// Path components of a member name: every folder level is a walk step and a removal step later.
inline constexpr std::uint64_t kRuntimeMaxDepth = 256;

inline constexpr const char* kMsgInvalidExtractionRequest = "invalid extraction request";
inline constexpr const char* kMsgOutputExists = "output already exists";
inline constexpr const char* kMsgStagingNotDirectory = "staging path is not a directory";
inline constexpr const char* kMsgUnpinnedArchive = "unpinned archive";
inline constexpr const char* kMsgArchiveSizeDiffers = "archive size differs from its pin";
inline constexpr const char* kMsgArchiveHashDiffers = "archive hash differs from its pin";
inline constexpr const char* kMsgTooManyMembers = "too many archive members";
inline constexpr const char* kMsgNonUtf8Name = "non UTF-8 member name";
inline constexpr const char* kMsgUnsafeName = "unsafe member name";
inline constexpr const char* kMsgByteCeiling = "archive expands past the byte ceiling";
inline constexpr const char* kMsgMemberTooDeep = "archive member too deep";
inline constexpr const char* kMsgTruncatedMember = "truncated archive member";
inline constexpr const char* kMsgLinkWithoutTarget = "link without target";
inline constexpr const char* kMsgNonUtf8LinkTarget = "non UTF-8 link target";
inline constexpr const char* kMsgUnsafeLinkTarget = "unsafe link target";
inline constexpr const char* kMsgLinkLeavesRuntime = "link target leaves the runtime";
inline constexpr const char* kMsgUnsupportedMemberType = "unsupported archive member type";
inline constexpr const char* kMsgDuplicateMember = "duplicate archive member";
inline constexpr const char* kMsgBundleDiffers = "bundle metadata differs from its pin";
inline constexpr const char* kMsgManifestDiffers = "extracted content differs from the pinned manifest";
inline constexpr const char* kMsgExtractionIncomplete = "runtime extraction incomplete";
inline constexpr const char* kMsgManifestTooLarge = "runtime manifest is larger than the file check reads";

struct ExtractLimits {
  std::uint64_t max_total_bytes = kRuntimeMaxTotalBytes;
  std::uint64_t max_members = kRuntimeMaxMembers;
  // The file check reads at most kSavedManifestReadCap of a saved manifest, so a longer one could
  // never verify: refuse it here rather than install a runtime that fails every later check.
  std::uint64_t max_manifest_bytes = kSavedManifestReadCap;
  std::uint64_t max_depth = kRuntimeMaxDepth;
};

// The target's artifacts whose id begins with "runtime-", as files of the downloads folder named
// by their digest, in catalog order. Touches no file.
std::vector<RuntimeArchivePart> list_runtime_archive_parts(const std::vector<PrerequisiteArtifact>& artifacts,
                                                           std::string_view target, const common::Path& downloads_dir);

common::IoResult<common::Path> extract_runtime_archive(const common::Path& app_data_dir, std::string_view folder_name,
                                                       const std::vector<RuntimeArchivePart>& parts,
                                                       std::string_view bundle_pin, std::string_view manifest_pin,
                                                       const ExtractLimits& limits = {},
                                                       common::Clock& clock = common::system_clock());

// Answers the manifest text of what it extracted into the staging folder. Symbolic links are made
// last, once every member is written and both pins are proven: a member is never written through
// a link and a link never replaced. A link must lead inside the runtime folder also through the
// other links it meets; a member named below a link, or a link named where a folder was made, is
// a duplicate member. The byte ceiling holds
// every inflated byte but the headers of members and the padding tar writers add: file content,
// content of other members, extension records and data after the end marker. Each part is read
// and hashed on a thread of its own, inflated on another while its members are written, and the
// members are hashed on a fourth. A part whose digest is not its pin fails with that error whatever its members
// did (what is left of it is read for its digest); what was written of it goes with the staging
// folder.
common::IoResult<std::string> verify_and_extract_archive(const std::vector<RuntimeArchivePart>& parts,
                                                         const common::Path& staging_dir, std::string_view bundle_pin,
                                                         std::string_view manifest_pin,
                                                         const ExtractLimits& limits = {});

// Writes one member's content into a new file `leaf` of the open folder (never an existing file)
// and hands it to the digests as one item (ended only when the whole member was written). An
// owner-executable member becomes 0700, any other 0600; set-id bits are never given. The mode is
// set after the creation unless the caller knows the creation gives it exactly.
common::IoResult<void> copy_archive_member(int folder_fd, const std::string& leaf, TarReader& content,
                                           std::uint64_t declared_size, bool owner_executable, bool creation_mode_exact,
                                           MemberDigests& digests);

common::IoResult<std::string> check_member_name(std::string_view raw);
bool is_reserved_device_name(std::string_view component);
common::IoResult<std::string> check_link_target(std::string_view member_name, std::string_view raw);

// Removes the folder tree at path when there is one; a file or link there is refused.
common::IoResult<void> remove_stale_dir(const common::Path& path);
// Renames without replacing anything; a permission-denied failure is retried once a second.
common::IoResult<void> move_into_place(const common::Path& from, const common::Path& to,
                                       common::Clock& clock = common::system_clock());

// An exclusive lock on a lock file that is created when missing and never deleted; released when
// the object goes away. A lock held elsewhere fails at once with the would-block kind.
common::IoResult<common::UniqueFd> take_exclusive_file_lock(const common::Path& lock_path);

// One letter, digit or '-' at least: a single plain path component.
bool is_plain_folder_name(std::string_view name);

}  // namespace vostrel::provisioning
