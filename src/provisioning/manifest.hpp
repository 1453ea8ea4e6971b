// The runtime manifest (one line per file or link of a runtime tree, pinned by the trusted catalog)
// and the check that proves a runtime folder is exactly the approved one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"

namespace vostrel::provisioning {

// Errors of the check; each is an I/O error of kind InvalidData.
inline constexpr std::string_view kMsgManifestPinMismatch = "saved manifest differs from its pin";
inline constexpr std::string_view kMsgInvalidSavedManifest = "invalid saved manifest";
inline constexpr std::string_view kMsgUnlistedRuntimeFile = "unlisted runtime file";
inline constexpr std::string_view kMsgRuntimeLinkChanged = "runtime link changed";
inline constexpr std::string_view kMsgUnexpectedRuntimeFileType = "unexpected runtime file type";
inline constexpr std::string_view kMsgRuntimeFileMissing = "runtime file missing";
inline constexpr std::string_view kMsgRuntimeFileChanged = "runtime file changed";
// A hashing worker that could not start or did not finish its share: the check must not pass.
inline constexpr std::string_view kMsgRuntimeCheckIncomplete = "runtime file check incomplete";

inline constexpr std::uint64_t kSavedManifestReadCap = 67'108'864;  // 64 MiB

// Entry path ("/"-separated, relative) to entry value (digest or "link:" + target), in byte order.
using ManifestEntries = std::map<std::string, std::string>;

struct FileHashJob {
  common::Path path;
  std::string entry_path;
  std::string expected;
};

struct HashWorkShare {
  const std::vector<FileHashJob>* queue = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};  // jobs a worker carried to an end (passed or failed)
  std::mutex error_mutex;
  std::optional<common::IoError> error;
  bool background = false;
  common::Clock* clock = nullptr;  // for the pauses between read attempts
};

// Knobs of one check beyond the two the callers choose; the defaults are the real system.
struct ManifestCheckOptions {
  common::Clock* clock = nullptr;           // null: the system clock
  std::optional<unsigned> processor_count;  // unset: as the system reports it
};

std::string sha256_hex(std::string_view bytes);
std::string format_runtime_manifest(const ManifestEntries& entries);
// Reads a manifest text into its map; fails with "invalid saved manifest".
common::IoResult<ManifestEntries> parse_runtime_manifest(std::string_view text);

bool is_compiled_bytecode_leftover(std::string_view entry_path);
bool is_model_file(std::string_view entry_path);

// Hashing threads: foreground min(P, 8); background max(1, min(P / 2, 4)); P of 0 counts as 4.
unsigned runtime_check_thread_count(unsigned processors, bool background);

// Proves the runtime folder is exactly what the pinned saved manifest lists. The manifest is read
// and proven first; the walk then judges each entry as it is listed and hands the listed files to
// the hashing workers through a bounded queue, so that the memory of a check grows with the
// manifest only. Every verdict is given in the fixed order (manifest, then the walk's entries in
// listing order, then the count, then the digests), and a changed compiled-bytecode leftover is
// deleted only once the walk and the count passed. A walk holds a few descriptors at any depth.
common::IoResult<void> verify_saved_manifest(const common::Path& runtime_folder, const common::Path& saved_manifest,
                                             std::string_view manifest_pin, bool hash_model_files, bool background,
                                             const ManifestCheckOptions& options = {});

common::IoResult<void> rehash_runtime_file(const common::Path& path, std::string_view entry_path,
                                           std::string_view expected, common::Clock& clock);
// The same with the caller's read buffer (a worker keeps one for all its files).
common::IoResult<void> rehash_runtime_file(const common::Path& path, std::string_view entry_path,
                                           std::string_view expected, common::Clock& clock, std::span<char> buffer);
// Starts n workers on the share and waits for all of them. A worker that cannot start, or ends
// abnormally, leaves an error in the share.
void runtime_check_workers(unsigned n, HashWorkShare& share);
void runtime_check_worker(HashWorkShare& share);

// Lowers the calling thread's processor and I/O priority (nice 19, idle I/O class).
void enter_background_priority();

}  // namespace vostrel::provisioning
