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

using common::invalid_data;
using common::IoErrorKind;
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

// The saved manifest's entries as views into its text, ordered by path bytes; of a path listed
// twice the later line stands. Two views an entry, nothing copied.
struct ManifestLine {
  std::string_view path;
  std::string_view value;
};
using ManifestIndex = std::vector<ManifestLine>;

IoResult<ManifestIndex> index_runtime_manifest(std::string_view text) {
  if (!common::is_valid_utf8(text)) return invalid_data(kMsgInvalidSavedManifest);
  ManifestIndex lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t split = line.find("  ");
    if (split == std::string_view::npos) return invalid_data(kMsgInvalidSavedManifest);
    lines.push_back(ManifestLine{line.substr(split + 2), line.substr(0, split)});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && lines[i + 1].path == lines[i].path) continue;
    lines[kept++] = lines[i];
  }
  lines.resize(kept);
  lines.shrink_to_fit();
  return lines;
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
  auto lines = index_runtime_manifest(text);
  if (!lines) return std::unexpected(lines.error());
  ManifestEntries entries;
  for (const auto& line : *lines) entries.emplace_hint(entries.end(), std::string(line.path), std::string(line.value));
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
    auto r =
        rehash_runtime_file(job.path, job.entry_path, job.expected, clock, std::span<char>(buffer.get(), kHashBuffer));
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
    if (!t.join())
      store_error(share, common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)});
  }
  // Every job must have been carried to an end by someone; anything else is no pass.
  std::lock_guard lock(share.error_mutex);
  if (!share.error && share.finished.load() < share.queue->size()) {
    share.error = common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)};
  }
}

namespace {

const ManifestLine* find_listed(const ManifestIndex& index, std::string_view path) {
  auto it = std::lower_bound(index.begin(), index.end(), path,
                             [](const ManifestLine& line, std::string_view p) { return line.path < p; });
  return it != index.end() && it->path == path ? &*it : nullptr;
}

// A listed file to hash: its place in walk order, its entry path and its manifest value.
struct HashJob {
  std::uint64_t index = 0;
  std::string entry_path;
  std::string_view expected;
};

// What the hashing left to decide once the walk and the count have passed. Only what differs from
// the manifest is kept: a changed compiled-bytecode leftover (deleted then, in walk order) and the
// failure last in walk order (as with verdicts given one after another, the last one stands).
struct HashOutcomes {
  std::vector<std::pair<std::uint64_t, common::Path>> stale_leftovers;
  std::optional<std::pair<std::uint64_t, common::IoError>> last_error;

  void fail(std::uint64_t index, common::IoError error) {
    if (!last_error || index > last_error->first) last_error.emplace(index, std::move(error));
  }
};

// Jobs from the walking thread to the hashing workers: a bounded queue, so that the memory of a
// check does not grow with the number of files. The walk waits while it is full.
class HashQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void worker_started() {
    std::lock_guard lock(mutex_);
    ++live_workers_;
  }
  // However a worker ends; when the last one is gone, the jobs left can never be hashed.
  void worker_ended() {
    {
      std::lock_guard lock(mutex_);
      if (--live_workers_ == 0) {
        for (const auto& job : jobs_) outcomes_.fail(job.index, incomplete());
        jobs_.clear();
      }
    }
    changed_.notify_all();
  }
  void push(HashJob job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.size() < kCapacity || live_workers_ == 0 || cancelled_; });
    if (cancelled_) return;
    if (live_workers_ == 0) {
      outcomes_.fail(job.index, incomplete());
      return;
    }
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  // The next job; none once the queue is closed and used up, or cancelled.
  std::optional<HashJob> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !jobs_.empty() || closed_ || cancelled_; });
    if (cancelled_ || jobs_.empty()) return std::nullopt;
    HashJob job = std::move(jobs_.front());
    jobs_.pop_front();
    changed_.notify_all();
    return job;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Ends the check early: no job is taken any more and no pause between read attempts goes on.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      jobs_.clear();
    }
    keep_going_ = false;
    changed_.notify_all();
  }
  const std::atomic<bool>& keep_going() const { return keep_going_; }
  void record(const std::function<void(HashOutcomes&)>& change) {
    std::lock_guard lock(mutex_);
    change(outcomes_);
  }
  // Only once every worker has ended.
  HashOutcomes& outcomes() { return outcomes_; }

 private:
  static common::IoError incomplete() {
    return common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HashJob> jobs_;
  std::size_t live_workers_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
  std::atomic<bool> keep_going_{true};
  HashOutcomes outcomes_;
};

// One hashing worker: hashes the queued files and keeps only what differs from the manifest.
void hash_worker(HashQueue& queue, const common::Path& root, common::Clock& clock) {
  // A worker that ends abnormally leaves its job unjudged: the check must not pass.
  struct Ended {
    HashQueue& queue;
    std::optional<std::uint64_t> current;
    ~Ended() {
      if (current) {
        queue.record([&](HashOutcomes& o) {
          o.fail(*current, common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeCheckIncomplete)});
        });
      }
      queue.worker_ended();
    }
  } ended{queue, std::nullopt};
  auto buffer = new_hash_buffer();
  while (auto job = queue.take()) {
    ended.current = job->index;
    common::Path path = root / job->entry_path;
    auto digest = hash_with_retries(path, clock, std::span<char>(buffer.get(), kHashBuffer), &queue.keep_going());
    const bool leftover = is_compiled_bytecode_leftover(job->entry_path);
    if (digest && *digest != job->expected) {
      if (leftover) {
        queue.record([&](HashOutcomes& o) { o.stale_leftovers.emplace_back(job->index, std::move(path)); });
      } else {
        queue.record([&](HashOutcomes& o) {
          o.fail(job->index, common::IoError{IoErrorKind::InvalidData, std::string(kMsgRuntimeFileChanged)});
        });
      }
    } else if (!digest && !(digest.error().kind == IoErrorKind::NotFound && leftover)) {
      queue.record([&](HashOutcomes& o) { o.fail(job->index, digest.error()); });
    }
    ended.current.reset();
  }
}

// The hashing workers of one check; whatever way the check ends, they are stopped and joined first.
class HashWorkers {
 public:
  explicit HashWorkers(HashQueue& queue) : queue_(queue) {}
  ~HashWorkers() {
    queue_.cancel();
    (void)join();
  }
  void start(unsigned n, bool background, const common::Path& root, common::Clock& clock) {
    for (unsigned i = 0; i < n; ++i) {
      queue_.worker_started();
      auto t = common::spawn_thread("runtime-check", 0, [this, background, &root, &clock] {
        if (background) enter_background_priority();
        hash_worker(queue_, root, clock);
      });
      if (!t) {
        queue_.worker_ended();
        continue;
      }
      threads_.push_back(std::move(*t));
    }
  }
  // True when every worker ran to its end.
  bool join() {
    bool all = true;
    for (auto& t : threads_) {
      if (t.joinable() && !t.join()) all = false;
    }
    threads_.clear();
    return all;
  }

 private:
  HashQueue& queue_;
  std::vector<common::ThreadHandle> threads_;
};

// Judges each entry of the tree against the manifest as the walk lists it, in listing order
// (matches, links, leftovers), and queues the listed files whose digests are to be judged.
class WalkJudge {
 public:
  WalkJudge(const common::Path& root, const ManifestIndex& manifest, bool hash_model_files, HashQueue& queue)
      : root_(root), manifest_(manifest), hash_model_files_(hash_model_files), queue_(queue) {}

  IoResult<bool> visit(const common::TreeEntry& e) {
    std::string entry_path = std::string(e.prefix).append(e.name);
    if (!common::is_valid_utf8(entry_path)) return invalid_data(kMsgUnlistedRuntimeFile);
    if (e.type == common::TreeEntryType::Directory) return true;
    const ManifestLine* listed = find_listed(manifest_, entry_path);
    const bool listed_as_link = listed && listed->value.starts_with(kLinkPrefix);
    if (e.type == common::TreeEntryType::Link) {
      if (!listed_as_link) return invalid_data(kMsgUnlistedRuntimeFile);
      std::string target(4096, '\0');
      const std::string name(e.name);
      ssize_t n = ::readlinkat(e.dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(common::io_error_from_errno(errno));
      target.resize(static_cast<std::size_t>(n));
      if (!common::is_valid_utf8(target) || target != listed->value.substr(kLinkPrefix.size())) {
        return invalid_data(kMsgRuntimeLinkChanged);
      }
      ++matched_;
      return false;
    }
    if (e.type == common::TreeEntryType::Regular) {
      if (listed && !listed_as_link) {
        if (!is_compiled_bytecode_leftover(entry_path)) ++matched_;
        if (hash_model_files_ || !is_model_file(entry_path)) {
          queue_.push(HashJob{next_job_++, std::move(entry_path), listed->value});
        }
        return false;
      }
      const std::string_view name = std::string_view(entry_path).substr(entry_path.rfind('/') + 1);
      if (is_compiled_bytecode_leftover(entry_path) || name == ".DS_Store") {
        if (auto r = remove_leftover(root_ / entry_path); !r) return std::unexpected(r.error());
        return false;
      }
      return invalid_data(kMsgUnlistedRuntimeFile);
    }
    return invalid_data(kMsgUnexpectedRuntimeFileType);
  }
  std::uint64_t matched() const { return matched_; }

 private:
  const common::Path& root_;
  const ManifestIndex& manifest_;
  bool hash_model_files_;
  HashQueue& queue_;
  std::uint64_t matched_ = 0;
  std::uint64_t next_job_ = 0;
};

}  // namespace

IoResult<void> verify_saved_manifest(const common::Path& runtime_folder, const common::Path& saved_manifest,
                                     std::string_view manifest_pin, bool hash_model_files, bool background,
                                     const ManifestCheckOptions& options) {
  common::Clock& clock = options.clock ? *options.clock : common::system_clock();
  const unsigned processors = options.processor_count ? *options.processor_count : std::thread::hardware_concurrency();
  const unsigned workers = runtime_check_thread_count(processors, background);

  // The saved manifest is a file of the app-data folder: a link or FIFO planted there is refused.
  auto text = common::read_regular_file_nofollow(saved_manifest, kSavedManifestReadCap);
  if (!text) return std::unexpected(text.error());
  if (sha256_hex(*text) != manifest_pin) return invalid_data(kMsgManifestPinMismatch);
  auto manifest = index_runtime_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());

  // The workers hash each listed file as soon as the walk has judged it.
  HashQueue queue;
  HashWorkers threads(queue);
  threads.start(workers, background, runtime_folder, clock);
  WalkJudge judge(runtime_folder, *manifest, hash_model_files, queue);
  common::TreeVisitor visitor;
  visitor.visit = [&](const common::TreeEntry& e) { return judge.visit(e); };
  if (auto r = common::walk_tree_nofollow(runtime_folder, visitor); !r) return std::unexpected(r.error());
  queue.close();

  std::uint64_t listed = 0;
  for (const auto& line : *manifest) {
    if (!is_compiled_bytecode_leftover(line.path)) ++listed;
  }
  if (listed != judge.matched()) return invalid_data(kMsgRuntimeFileMissing);

  const bool all_ended = threads.join();
  HashOutcomes& outcomes = queue.outcomes();
  std::sort(outcomes.stale_leftovers.begin(), outcomes.stale_leftovers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, path] : outcomes.stale_leftovers) {
    if (auto r = remove_leftover(path); !r) outcomes.fail(index, r.error());
  }
  if (outcomes.last_error) return std::unexpected(outcomes.last_error->second);
  if (!all_ended) return invalid_data(kMsgRuntimeCheckIncomplete);
  return {};
}

}  // namespace vostrel::provisioning
