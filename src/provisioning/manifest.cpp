#include "provisioning/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::IoResult;

std::unexpected<common::IoError> bad_data(std::string_view message) {
  return common::io_fail(IoErrorKind::InvalidData, std::string(message));
}

constexpr std::string_view kLinkPrefix = "link:";
constexpr std::size_t kHashBuffer = 1 << 20;
constexpr int kHashAttempts = 5;
constexpr auto kHashRetryPause = std::chrono::milliseconds(500);

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};

IoResult<std::string> hash_whole_file(const common::Path& path, std::vector<char>& buffer) {
  // A FIFO or device swapped in after the walk must not block the open or be read.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(common::io_error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::io_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return bad_data(kMsgUnexpectedRuntimeFileType);
  return common::sha256_hex_of_fd(fd.get(), buffer);
}

IoResult<void> remove_leftover(const common::Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(common::io_error_from_errno(errno));
  return {};
}

void store_error(HashWorkShare& share, common::IoError error) {
  std::lock_guard lock(share.error_mutex);
  share.error = std::move(error);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return common::sha256_hex(bytes); }

std::string format_runtime_manifest(const ManifestEntries& entries) {
  std::string out;
  for (const auto& [path, value] : entries) {
    out += value;
    out += "  ";
    out += path;
    out += '\n';
  }
  return out;
}

IoResult<ManifestEntries> parse_runtime_manifest(std::string_view text) {
  if (!common::is_valid_utf8(text)) return bad_data(kMsgInvalidSavedManifest);
  ManifestEntries entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t split = line.find("  ");
    if (split == std::string_view::npos) return bad_data(kMsgInvalidSavedManifest);
    entries.insert_or_assign(std::string(line.substr(split + 2)), std::string(line.substr(0, split)));
  }
  return entries;
}

bool is_compiled_bytecode_leftover(std::string_view entry_path) {
  if (!entry_path.ends_with(".pyc")) return false;
  std::size_t slash = entry_path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view parent = entry_path.substr(0, slash);
  std::size_t before = parent.rfind('/');
  std::string_view last = before == std::string_view::npos ? parent : parent.substr(before + 1);
  return last == "__pycache__";
}

bool is_model_file(std::string_view entry_path) {
  return entry_path.ends_with(".gguf") || entry_path.ends_with(".safetensors");
}

unsigned runtime_check_thread_count(unsigned processors, bool background) {
  unsigned p = processors == 0 ? 4 : processors;
  if (background) return std::max(1u, std::min(p / 2, 4u));
  return std::min(p, 8u);
}

void enter_background_priority() {
  // Results are ignored: a check that keeps normal priority is slower for the user, not wrong.
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kIoprioClassIdle = 3;
  constexpr int kIoprioClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

IoResult<void> walk_runtime_tree(const common::Path& folder, const std::string& prefix, ManifestCheckState& state) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(common::io_error_from_errno(errno));
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return std::unexpected(common::io_error_from_errno(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!common::is_valid_utf8(name)) return bad_data(kMsgUnlistedRuntimeFile);
    std::string entry_path = prefix + name;
    common::Path full = folder / name;

    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      auto meta = common::symlink_metadata(full);
      if (!meta) return std::unexpected(meta.error());
      if (S_ISDIR(meta->st_mode)) type = DT_DIR;
      else if (S_ISREG(meta->st_mode)) type = DT_REG;
      else if (S_ISLNK(meta->st_mode)) type = DT_LNK;
    }

    if (type == DT_DIR) {
      if (auto r = walk_runtime_tree(full, entry_path + "/", state); !r) return r;
      continue;
    }
    auto listed = state.manifest->find(entry_path);
    bool is_listed = listed != state.manifest->end();
    bool listed_as_link = is_listed && listed->second.starts_with(kLinkPrefix);

    if (type == DT_LNK) {
      if (!listed_as_link) return bad_data(kMsgUnlistedRuntimeFile);
      std::string target(4096, '\0');
      ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(common::io_error_from_errno(errno));
      target.resize(static_cast<std::size_t>(n));
      std::string_view expected = std::string_view(listed->second).substr(kLinkPrefix.size());
      if (!common::is_valid_utf8(target) || target != expected) return bad_data(kMsgRuntimeLinkChanged);
      ++state.matched;
      continue;
    }
    if (type == DT_REG) {
      if (is_listed && !listed_as_link) {
        if (!is_compiled_bytecode_leftover(entry_path)) ++state.matched;
        if (state.hash_model_files || !is_model_file(entry_path)) {
          state.queue.push_back(FileHashJob{full, entry_path, listed->second});
        }
        continue;
      }
      if (is_compiled_bytecode_leftover(entry_path) || name == ".DS_Store") {
        if (auto r = remove_leftover(full); !r) return r;
        continue;
      }
      return bad_data(kMsgUnlistedRuntimeFile);
    }
    return bad_data(kMsgUnexpectedRuntimeFileType);
  }
  return {};
}

IoResult<void> rehash_runtime_file(const common::Path& path, std::string_view entry_path, std::string_view expected,
                                   common::Clock& clock) {
  std::vector<char> buffer(kHashBuffer);
  common::IoError last;
  for (int attempt = 1; attempt <= kHashAttempts; ++attempt) {
    auto digest = hash_whole_file(path, buffer);
    if (digest) {
      if (*digest == expected) return {};
      if (is_compiled_bytecode_leftover(entry_path)) return remove_leftover(path);
      return bad_data(kMsgRuntimeFileChanged);
    }
    last = digest.error();
    if (last.kind == IoErrorKind::NotFound) break;
    if (attempt < kHashAttempts) clock.sleep_for(kHashRetryPause);
  }
  if (last.kind == IoErrorKind::NotFound && is_compiled_bytecode_leftover(entry_path)) return {};
  return std::unexpected(last);
}

void runtime_check_worker(HashWorkShare& share) {
  if (share.background) enter_background_priority();
  common::Clock& clock = share.clock ? *share.clock : common::system_clock();
  const auto& queue = *share.queue;
  for (;;) {
    std::size_t index = share.next.fetch_add(1);
    if (index >= queue.size()) return;
    const FileHashJob& job = queue[index];
    auto r = rehash_runtime_file(job.path, job.entry_path, job.expected, clock);
    share.finished.fetch_add(1);
    if (!r) {
      store_error(share, r.error());
      return;
    }
  }
}

void runtime_check_workers(unsigned n, HashWorkShare& share) {
  std::vector<common::ThreadHandle> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto t = common::spawn_thread("runtime-check", 0, [&share] { runtime_check_worker(share); });
    if (!t) {
      store_error(share, common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)});
      continue;
    }
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) {
    if (!t.join()) store_error(share, common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)});
  }
  // Every job must have been carried to an end by someone; anything else is no pass.
  std::lock_guard lock(share.error_mutex);
  if (!share.error && share.finished.load() < share.queue->size()) {
    share.error = common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)};
  }
}

IoResult<void> verify_saved_manifest(const common::Path& runtime_folder, const common::Path& saved_manifest,
                                     std::string_view manifest_pin, bool hash_model_files, bool background,
                                     const ManifestCheckOptions& options) {
  common::UniqueFd fd(::open(saved_manifest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(common::io_error_from_errno(errno));
  auto text = common::read_all_fd(fd.get(), kSavedManifestReadCap);
  if (!text) return std::unexpected(text.error());
  if (sha256_hex(*text) != manifest_pin) return bad_data(kMsgManifestPinMismatch);
  auto entries = parse_runtime_manifest(*text);
  if (!entries) return std::unexpected(entries.error());

  ManifestCheckState state;
  state.manifest = &*entries;
  state.hash_model_files = hash_model_files;
  if (auto r = walk_runtime_tree(runtime_folder, "", state); !r) return r;

  std::uint64_t listed = 0;
  for (const auto& [path, value] : *entries) {
    if (!is_compiled_bytecode_leftover(path)) ++listed;
  }
  if (listed != state.matched) return bad_data(kMsgRuntimeFileMissing);

  unsigned processors = options.processor_count ? *options.processor_count : std::thread::hardware_concurrency();
  HashWorkShare share;
  share.queue = &state.queue;
  share.background = background;
  share.clock = options.clock;
  runtime_check_workers(runtime_check_thread_count(processors, background), share);
  std::lock_guard lock(share.error_mutex);
  if (share.error) return std::unexpected(*share.error);
  return {};
}

}  // namespace vostrel::provisioning
