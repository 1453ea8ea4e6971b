#include "provisioning/manifest.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/thread.hpp"
#include "common/tree_walk.hpp"
#include "common/utf8.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::invalid_data;
using common::IoResult;

constexpr std::string_view kLinkPrefix = "link:";
constexpr std::size_t kHashBuffer = 1 << 20;
constexpr int kHashAttempts = 5;
constexpr auto kHashRetryPause = std::chrono::milliseconds(500);

// A read buffer that is never zeroed: each worker allocates one and reuses it for every file.
std::unique_ptr<char[]> new_hash_buffer() { return std::unique_ptr<char[]>(new char[kHashBuffer]); }

IoResult<std::string> hash_whole_file(const common::Path& path, std::span<char> buffer) {
  // A FIFO or device swapped in after the walk must not block the open or be read.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(common::io_error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::io_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return invalid_data(kMsgUnexpectedRuntimeFileType);
  return common::sha256_hex_of_fd(fd.get(), buffer);
}

// The digest of a file, with up to five attempts half a second apart for errors other than not
// found. keep_going, when given, ends the pauses early once nobody needs the answer any more.
IoResult<std::string> hash_with_retries(const common::Path& path, common::Clock& clock, std::span<char> buffer,
                                        const std::atomic<bool>* keep_going = nullptr) {
  common::IoError last;
  for (int attempt = 1; attempt <= kHashAttempts; ++attempt) {
    auto digest = hash_whole_file(path, buffer);
    if (digest) return digest;
    last = digest.error();
    if (last.kind == IoErrorKind::NotFound) break;
    if (attempt == kHashAttempts || (keep_going && !keep_going->load())) break;
    clock.sleep_for(kHashRetryPause);
  }
  return std::unexpected(last);
}

IoResult<void> remove_leftover(const common::Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(common::io_error_from_errno(errno));
  return {};
}

// The verdict on one listed file from its digest (or the error of reading it).
IoResult<void> judge_digest(const common::Path& path, std::string_view entry_path, std::string_view expected,
                            const IoResult<std::string>& digest) {
  if (digest) {
    if (*digest == expected) return {};
    if (is_compiled_bytecode_leftover(entry_path)) return remove_leftover(path);
    return invalid_data(kMsgRuntimeFileChanged);
  }
  if (digest.error().kind == IoErrorKind::NotFound && is_compiled_bytecode_leftover(entry_path)) return {};
  return std::unexpected(digest.error());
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
  if (!common::is_valid_utf8(text)) return invalid_data(kMsgInvalidSavedManifest);
  ManifestEntries entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t split = line.find("  ");
    if (split == std::string_view::npos) return invalid_data(kMsgInvalidSavedManifest);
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

IoResult<void> rehash_runtime_file(const common::Path& path, std::string_view entry_path, std::string_view expected,
                                   common::Clock& clock, std::span<char> buffer) {
  return judge_digest(path, entry_path, expected, hash_with_retries(path, clock, buffer));
}

IoResult<void> rehash_runtime_file(const common::Path& path, std::string_view entry_path, std::string_view expected,
                                   common::Clock& clock) {
  auto buffer = new_hash_buffer();
  return rehash_runtime_file(path, entry_path, expected, clock, std::span<char>(buffer.get(), kHashBuffer));
}

void runtime_check_worker(HashWorkShare& share) {
  if (share.background) enter_background_priority();
  common::Clock& clock = share.clock ? *share.clock : common::system_clock();
  auto buffer = new_hash_buffer();
  const auto& queue = *share.queue;
  for (;;) {
    std::size_t index = share.next.fetch_add(1);
    if (index >= queue.size()) return;
    const FileHashJob& job = queue[index];
    auto r = rehash_runtime_file(job.path, job.entry_path, job.expected, clock,
                                 std::span<char>(buffer.get(), kHashBuffer));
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

namespace {

// A file the walk found, hashed by a worker as soon as it is listed; whether its digest matters is
// decided once the manifest is read.
struct DigestJob {
  common::Path path;
  std::optional<IoResult<std::string>> digest;  // set by the worker that took the job
  std::atomic<bool> wanted{true};                // false: the verdict no longer needs it
};

// Jobs handed from the walking thread to the hashing workers while the walk goes on.
class DigestQueue {
 public:
  std::size_t push(common::Path path) {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back().path = std::move(path);
    ready_.notify_one();
    return jobs_.size() - 1;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // Stops the walk and the workers: no job is taken any more and none waits to be read again.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    closed_ = true;
    for (auto& job : jobs_) job.wanted = false;
    ready_.notify_all();
  }
  bool cancelled() const { return cancelled_.load(); }
  // The next job to hash; null once the queue is closed and used up, or cancelled.
  DigestJob* take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return next_ < jobs_.size() || closed_; });
    while (next_ < jobs_.size()) {
      DigestJob& job = jobs_[next_++];
      if (cancelled_) return nullptr;
      if (job.wanted.load()) return &job;
    }
    return nullptr;
  }
  // Only once every worker has ended.
  DigestJob& at(std::size_t index) { return jobs_[index]; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DigestJob> jobs_;  // a deque: a job keeps its place while more are added
  std::size_t next_ = 0;
  bool closed_ = false;
  std::atomic<bool> cancelled_{false};
};

// One entry of the tree in walk order.
struct WalkedEntry {
  std::string entry_path;
  common::TreeEntryType type;
  std::optional<IoResult<std::string>> link_target;  // links only
  std::size_t job = SIZE_MAX;                        // regular files that are hashed
};

struct WalkOutcome {
  std::vector<WalkedEntry> entries;
  std::optional<common::IoError> error;  // the walk ended here, after the entries above
};

void walk_and_queue(const common::Path& root, bool hash_model_files, DigestQueue& queue, WalkOutcome& out) {
  common::TreeVisitor visitor;
  visitor.visit = [&](const common::TreeEntry& e) -> IoResult<bool> {
    if (queue.cancelled()) return common::io_fail(IoErrorKind::Interrupted, "walk cancelled");
    WalkedEntry w{std::string(e.prefix).append(e.name), e.type, std::nullopt, SIZE_MAX};
    if (e.type == common::TreeEntryType::Link) {
      std::string target(4096, '\0');
      const std::string name(e.name);
      ssize_t n = ::readlinkat(e.dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) {
        w.link_target = std::unexpected(common::io_error_from_errno(errno));
      } else {
        target.resize(static_cast<std::size_t>(n));
        w.link_target = std::move(target);
      }
    } else if (e.type == common::TreeEntryType::Regular && (hash_model_files || !is_model_file(w.entry_path))) {
      w.job = queue.push(root / w.entry_path);
    }
    out.entries.push_back(std::move(w));
    return e.type == common::TreeEntryType::Directory;
  };
  if (auto r = common::walk_tree_nofollow(root, visitor); !r) out.error = r.error();
}

void digest_worker(DigestQueue& queue, common::Clock& clock) {
  auto buffer = new_hash_buffer();
  while (DigestJob* job = queue.take()) {
    job->digest = hash_with_retries(job->path, clock, std::span<char>(buffer.get(), kHashBuffer), &job->wanted);
  }
}

// The threads of one check; whatever way the check ends, they are stopped and joined first.
class CheckThreads {
 public:
  explicit CheckThreads(DigestQueue& queue) : queue_(queue) {}
  ~CheckThreads() {
    queue_.cancel();
    (void)join_walker();
    (void)join_workers();
  }
  bool start_walker(bool background, std::function<void()> body) {
    return start(walker_, "runtime-walk", background, std::move(body));
  }
  bool start_worker(bool background, std::function<void()> body) {
    common::ThreadHandle t;
    if (!start(t, "runtime-check", background, std::move(body))) return false;
    workers_.push_back(std::move(t));
    return true;
  }
  // True when the thread ran to its end.
  bool join_walker() { return !walker_.joinable() || walker_.join(); }
  bool join_workers() {
    bool all = true;
    for (auto& t : workers_) {
      if (t.joinable() && !t.join()) all = false;
    }
    workers_.clear();
    return all;
  }

 private:
  static bool start(common::ThreadHandle& out, const char* name, bool background, std::function<void()> body) {
    auto t = common::spawn_thread(name, 0, [background, body = std::move(body)] {
      if (background) enter_background_priority();
      body();
    });
    if (!t) return false;
    out = std::move(*t);
    return true;
  }

  DigestQueue& queue_;
  common::ThreadHandle walker_;
  std::vector<common::ThreadHandle> workers_;
};

// The walk's entries judged against the manifest, in walk order (matches, links, leftovers);
// appends the listed files whose digests are to be judged.
struct DigestVerdict {
  std::size_t job;
  const std::string* entry_path;
  const std::string* expected;
};

IoResult<std::uint64_t> judge_walk(const common::Path& root, const ManifestEntries& manifest, WalkOutcome& walk,
                                   DigestQueue& queue, std::vector<DigestVerdict>& verdicts) {
  std::uint64_t matched = 0;
  for (const WalkedEntry& w : walk.entries) {
    if (!common::is_valid_utf8(w.entry_path)) return invalid_data(kMsgUnlistedRuntimeFile);
    if (w.type == common::TreeEntryType::Directory) continue;
    auto listed = manifest.find(w.entry_path);
    const bool is_listed = listed != manifest.end();
    const bool listed_as_link = is_listed && listed->second.starts_with(kLinkPrefix);
    if (w.type == common::TreeEntryType::Link) {
      if (!listed_as_link) return invalid_data(kMsgUnlistedRuntimeFile);
      if (!*w.link_target) return std::unexpected(w.link_target->error());
      const std::string& target = **w.link_target;
      std::string_view expected = std::string_view(listed->second).substr(kLinkPrefix.size());
      if (!common::is_valid_utf8(target) || target != expected) return invalid_data(kMsgRuntimeLinkChanged);
      ++matched;
      continue;
    }
    if (w.type == common::TreeEntryType::Regular) {
      if (is_listed && !listed_as_link) {
        if (!is_compiled_bytecode_leftover(w.entry_path)) ++matched;
        if (w.job != SIZE_MAX) verdicts.push_back(DigestVerdict{w.job, &listed->first, &listed->second});
        continue;
      }
      if (w.job != SIZE_MAX) queue.at(w.job).wanted = false;
      const std::string_view name = std::string_view(w.entry_path).substr(w.entry_path.rfind('/') + 1);
      if (is_compiled_bytecode_leftover(w.entry_path) || name == ".DS_Store") {
        if (auto r = remove_leftover(root / w.entry_path); !r) return std::unexpected(r.error());
        continue;
      }
      return invalid_data(kMsgUnlistedRuntimeFile);
    }
    return invalid_data(kMsgUnexpectedRuntimeFileType);
  }
  if (walk.error) return std::unexpected(*walk.error);
  return matched;
}

}  // namespace

IoResult<void> verify_saved_manifest(const common::Path& runtime_folder, const common::Path& saved_manifest,
                                     std::string_view manifest_pin, bool hash_model_files, bool background,
                                     const ManifestCheckOptions& options) {
  common::Clock& clock = options.clock ? *options.clock : common::system_clock();
  const unsigned processors = options.processor_count ? *options.processor_count : std::thread::hardware_concurrency();
  const unsigned workers = runtime_check_thread_count(processors, background);

  // Walk and hash beside the manifest read: a worker takes each file as soon as it is listed.
  DigestQueue queue;
  WalkOutcome walk;
  CheckThreads threads(queue);
  auto walk_body = [&] {
    walk_and_queue(runtime_folder, hash_model_files, queue, walk);
    queue.close();
  };
  const bool walking = threads.start_walker(background, walk_body);
  for (unsigned i = 0; i < workers; ++i) (void)threads.start_worker(background, [&] { digest_worker(queue, clock); });

  // The saved manifest is a file of the app-data folder: a link or FIFO planted there is refused.
  auto text = common::read_regular_file_nofollow(saved_manifest, kSavedManifestReadCap);
  if (!text) return std::unexpected(text.error());
  if (sha256_hex(*text) != manifest_pin) return invalid_data(kMsgManifestPinMismatch);
  auto entries = parse_runtime_manifest(*text);
  if (!entries) return std::unexpected(entries.error());

  if (!walking) {
    walk_body();  // no thread for the walk: walk here, the workers hash behind it
  } else if (!threads.join_walker()) {
    return invalid_data(kMsgRuntimeCheckIncomplete);
  }

  std::vector<DigestVerdict> verdicts;
  auto matched = judge_walk(runtime_folder, *entries, walk, queue, verdicts);
  if (!matched) return std::unexpected(matched.error());
  std::uint64_t listed = 0;
  for (const auto& [path, value] : *entries) {
    if (!is_compiled_bytecode_leftover(path)) ++listed;
  }
  if (listed != *matched) return invalid_data(kMsgRuntimeFileMissing);

  // A worker that could not start or ended abnormally leaves a job without a digest: no pass.
  std::optional<common::IoError> error;
  if (!threads.join_workers()) error = common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)};
  for (const DigestVerdict& v : verdicts) {
    const DigestJob& job = queue.at(v.job);
    if (!job.digest) {
      error = common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)};
      continue;
    }
    auto r = judge_digest(job.path, *v.entry_path, *v.expected, *job.digest);
    if (!r) error = r.error();  // as with workers that fail one after another: the last one stands
  }
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace vostrel::provisioning
