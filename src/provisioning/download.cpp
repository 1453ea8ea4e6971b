/*
 * Fetches one pinned artifact into a staging folder and hands out its path once length and digest
 * match. download_prerequisite loops over attempt, which checks consent and catalog, takes the
 * lock, looks at files left from earlier runs and sends the request with a PartWriter as receiver.
 * The writer appends to the part file while a DownloadHasher computes the digest alongside, and
 * the part gets its final name only once its digest is confirmed. The error kind of a failed
 * attempt decides whether the loop pauses and resumes, and ProgressMark tells it whether new bytes
 * have arrived.
 */
#include "provisioning/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "common/crypto.hpp"
#include "common/url.hpp"
#include "provisioning/download_hasher.hpp"

namespace vostrel::provisioning {
namespace {

using common::IoErrorKind;
using common::IoResult;
using common::Path;

std::unexpected<common::IoError> fail(IoErrorKind kind, std::string_view message) {
  return common::io_fail(kind, std::string(message));
}
using common::sys_error;

constexpr std::array<std::uint64_t, 3> kFirstPauses = {5, 15, 30};
constexpr std::uint64_t kLaterPause = 60;
constexpr std::uint64_t kWritebackStep = 8u << 20;
constexpr std::size_t kWriteBytes = 16u << 10;

IoResult<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error(errno);
  return {};
}

// Source and target lie in the same folder, so the rename replaces the target in one step and no
// half-copied file appears under the final name.
IoResult<void> move_over(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno);
  return {};
}

void emit(const EventEmitter& events, std::string_view name, const common::Json& payload) {
  if (events) events(name, payload);
}

// One attempt's receiving end: judges the head, then appends the body to D.part. Arriving blocks
// are gathered into batches; each full batch is written, handed to the digest thread and announced
// in one progress event, so the digest is ready when the last byte is on disk.
class PartWriter final : public ResponseSink {
 public:
  // Both counters start at the offset and so are positions in the file, not bytes of this
  // response. The mark, the event callback and the id text are only referred to and must outlive
  // the writer.
  PartWriter(const Path& part, std::uint64_t offset, std::uint64_t size, ProgressMark& mark, const EventEmitter& events,
             std::string_view event_id)
      : part_(part),
        offset_(offset),
        size_(size),
        received_(offset),
        written_(offset),
        mark_(mark),
        events_(events),
        event_id_(event_id) {}

  // Stops the digest thread before the descriptor it may still read from is closed.
  ~PartWriter() { hasher_.reset(); }

  IoResult<void> head(const ResponseHead& head) override {
    head_seen_ = true;
    // Read access lets the digest thread read back the bytes a resume keeps.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (head.status == 200) {
      // The server is sending the whole file instead of the rest. The part is left unopened, and
      // the error kind lets the loop try again.
      if (offset_ > 0) return fail(IoErrorKind::ConnectionAborted, kMsgIgnoredResume);
      flags |= O_CREAT | O_TRUNC;
    } else if (head.status == 206) {
      // A 206 is accepted for a resume only; a range other than the exact rest of the file would
      // join wrong bytes to the part, so it ends the download.
      if (offset_ == 0 || !expected_content_range(head.content_range, offset_, size_)) {
        return fail(IoErrorKind::InvalidInput, kMsgInvalidResponse);
      }
      flags |= O_APPEND;
    } else if (head.status == 429 || (head.status >= 500 && head.status <= 599)) {
      return fail(IoErrorKind::ConnectionAborted, kMsgServerUnavailable);
    } else {
      return fail(IoErrorKind::InvalidInput, kMsgInvalidResponse);
    }
    // O_NONBLOCK keeps a FIFO put in place of D.part from blocking the open; it is refused below.
    fd_ = common::UniqueFd(::open(part_.c_str(), flags | O_NONBLOCK, 0644));
    if (!fd_) {
      if (errno == ELOOP) return fail(IoErrorKind::InvalidInput, kMsgStagingNotRegular);
      return sys_error(errno);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return sys_error(errno);
    if (!S_ISREG(st.st_mode)) return fail(IoErrorKind::InvalidInput, kMsgStagingNotRegular);
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    auto hasher = DownloadHasher::start(fd_.get(), offset_);
    if (!hasher) return std::unexpected(hasher.error());
    hasher_ = std::move(*hasher);
    batch_ = hasher_->take();
    emit_component_progress(mark_, events_, event_id_, offset_, size_);
    return {};
  }

  IoResult<void> body(std::string_view block) override {
    if (block.empty()) return {};
    // Checked before the addition, as the unsigned sum would wrap to a small number and pass the
    // size test.
    if (received_ > UINT64_MAX - block.size()) return fail(IoErrorKind::InvalidInput, kMsgSizeOverflow);
    received_ += block.size();
    if (received_ > size_) {
      // The digest thread must stop before its descriptor closes. The emptied fd_ also makes
      // keep_received do nothing, so the deleted part is not written again.
      hasher_.reset();
      fd_ = common::UniqueFd();
      if (auto r = remove_file(part_); !r) return r;
      return fail(IoErrorKind::InvalidInput, kMsgExceedsPinnedSize);
    }
    while (!block.empty()) {
      std::size_t n = std::min(block.size(), DownloadHasher::kBatchBytes - batch_.size());
      batch_.insert(batch_.end(), block.data(), block.data() + n);
      block.remove_prefix(n);
      if (batch_.size() == DownloadHasher::kBatchBytes) {
        if (auto r = write_batch(); !r) return r;
      }
    }
    return {};
  }

  // After a transfer that ended in an error: the bytes that arrived are written, so the next
  // attempt resumes after them. Nothing to do once the part was refused or a write failed.
  void keep_received() {
    // The result is dropped because the caller already returns the transfer's error; the next
    // attempt takes the offset from the file's real length.
    if (fd_ && !broken_) (void)write_batch();
  }

  // The end of the body: written, flushed, closed, judged by length and digest.
  IoResult<void> finish(std::string_view digest) {
    // Reached when the client reports success without calling head or after ignoring an error from
    // this sink. Other is a retryable kind.
    if (!head_seen_ || !fd_ || broken_) return fail(IoErrorKind::Other, kMsgInvalidResponse);
    if (auto r = write_batch(); !r) return r;
    if (::fsync(fd_.get()) != 0) return sys_error(errno);
    // Judged after the flush, so the short part stays usable: with 60 of 100 bytes the next
    // attempt asks from offset 60.
    if (received_ != size_) return fail(IoErrorKind::UnexpectedEof, kMsgTruncated);
    auto sum = hasher_->finish();
    hasher_.reset();
    if (auto closed = fd_.close(); !closed) return closed;
    if (!sum) return std::unexpected(sum.error());
    if (*sum != digest) {
      // Deleted because a resume would keep the wrong bytes; the error kind is not retried.
      if (auto r = remove_file(part_); !r) return r;
      return fail(IoErrorKind::InvalidInput, kMsgShaMismatch);
    }
    return {};
  }

 private:
  // Writes the gathered bytes at the end of D.part, passes them to the digest and reports them.
  IoResult<void> write_batch() {
    if (batch_.empty()) return {};
    // Written in small pieces: writes of 64 KiB and more make the kernel fill the page cache in
    // large folios, which measured two to three times the system time of 16 KiB writes here.
    for (std::size_t at = 0; at < batch_.size(); at += kWriteBytes) {
      std::size_t n = std::min(kWriteBytes, batch_.size() - at);
      if (auto r = common::write_all_fd(fd_.get(), std::string_view(batch_.data() + at, n)); !r) {
        // Some pieces of the batch may already be in the file, and writing it again would double
        // them, so keep_received and finish stop at this flag.
        broken_ = true;
        return r;
      }
    }
    written_ += batch_.size();
    // Start the write-back of what has arrived so far, so the flush at the end waits for little.
    unflushed_ += batch_.size();
    // 8 MiB at a time. The call only starts the writing, so its result may be ignored; fsync in
    // finish waits for the data.
    if (unflushed_ >= kWritebackStep) {
      (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      unflushed_ = 0;
    }
    // Moves the batch away, so its size must be counted before this and a fresh batch taken before
    // the next byte arrives.
    hasher_->submit(std::move(batch_));
    batch_ = hasher_->take();
    emit_component_progress(mark_, events_, event_id_, written_, size_);
    return {};
  }

  Path part_;
  std::uint64_t offset_;
  std::uint64_t size_;
  std::uint64_t received_;
  std::uint64_t written_;
  ProgressMark& mark_;
  const EventEmitter& events_;
  std::string_view event_id_;
  bool head_seen_ = false;
  bool broken_ = false;
  std::uint64_t unflushed_ = 0;
  common::UniqueFd fd_;
  std::unique_ptr<DownloadHasher> hasher_;
  DownloadHasher::Batch batch_;
};

struct RetryState {
  ProgressMark mark;
  // Bytes above this mark mean progress since the last pause and start the pauses over.
  std::uint64_t mark_at_last_pause = 0;
  std::size_t pauses = 0;
};

// Looks at everything afresh on each call, since a retry may find a longer part, a finished file
// or a lock held by another process. The lock is free during the pauses between attempts.
IoResult<Path> attempt(const TrustedCatalog& catalog, std::string_view artifact_id, std::string_view target,
                       const Path& folder, bool consent, DownloadClient& client, const EventEmitter& events,
                       std::string_view event_id, ProgressMark& mark) {
  if (!consent) return fail(IoErrorKind::PermissionDenied, kMsgConsentRequired);
  const PrerequisiteArtifact* artifact = find_artifact(catalog, artifact_id, target);
  if (!artifact) return fail(IoErrorKind::InvalidInput, kMsgUnknownArtifact);
  if (auto r = check_prerequisite_artifact(*artifact); !r) return std::unexpected(r.error());

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return sys_error(ec.value());

  const std::string& digest = artifact->sha256;
  const Path final_path = folder / digest;
  const Path part_path = folder / (digest + ".part");
  auto lock = lock_staging_file(folder / (digest + ".lock"));
  if (!lock) return std::unexpected(lock.error());
  // The lock is released when `lock` goes out of scope, whatever the outcome.

  auto existing = staged_file_metadata(final_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // The cheap length test comes before the digest. A finished file that fails either is left in
    // place and ends the download; it is not replaced.
    if (**existing != artifact->size) return fail(IoErrorKind::InvalidInput, kMsgExistingFailedVerification);
    auto sum = sha256_file(final_path);
    if (!sum) return std::unexpected(sum.error());
    if (*sum != digest) return fail(IoErrorKind::InvalidInput, kMsgExistingFailedVerification);
    return final_path;
  }

  auto part = staged_file_metadata(part_path);
  if (!part) return std::unexpected(part.error());
  std::uint64_t offset = part->value_or(0);
  if (offset > artifact->size) {
    if (auto r = remove_file(part_path); !r) return std::unexpected(r.error());
    offset = 0;
  } else if (offset == artifact->size) {
    // A full-length part may be left by a run that ended before the rename. With the right digest
    // it needs only the new name and no request; otherwise it starts over. Past this branch the
    // offset is below the size, so some bytes remain to ask for.
    auto sum = sha256_file(part_path);
    if (!sum) return std::unexpected(sum.error());
    if (*sum == digest) {
      if (auto r = move_over(part_path, final_path); !r) return std::unexpected(r.error());
      emit_component_progress(mark, events, event_id, artifact->size, artifact->size);
      return final_path;
    }
    if (auto r = remove_file(part_path); !r) return std::unexpected(r.error());
    offset = 0;
  }

  PartWriter writer(part_path, offset, artifact->size, mark, events, event_id);
  if (auto r = send_prerequisite_request(client, artifact->url, offset, writer); !r) {
    writer.keep_received();
    return std::unexpected(r.error());
  }
  if (auto r = writer.finish(digest); !r) return std::unexpected(r.error());
  if (auto r = move_over(part_path, final_path); !r) return std::unexpected(r.error());
  return final_path;
}

}  // namespace

std::uint64_t retry_pause_seconds(std::size_t index) {
  return index < kFirstPauses.size() ? kFirstPauses[index] : kLaterPause;
}

// Lists the kinds that a new request may cure. Refused answers, a wrong digest and missing consent
// come as InvalidInput or PermissionDenied and fall to the default.
bool is_retryable_download_error(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::Other: return true;
    default: return false;
  }
}

IoResult<void> send_prerequisite_request(DownloadClient& client, const std::string& url, std::uint64_t offset,
                                         ResponseSink& sink) {
  // Repeats the URL rules of check_prerequisite_artifact so they hold for every caller; a change
  // to one needs the same change in the other.
  auto parsed = common::parse_url(url);
  if (!parsed) return fail(IoErrorKind::InvalidInput, parsed.error());
  if (parsed->scheme() != "https" || parsed->hostname.empty() || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->has_query || parsed->has_fragment) {
    return fail(IoErrorKind::InvalidInput, kMsgInvalidUrl);
  }
  return client.get(url, offset, sink);
}

IoResult<common::UniqueFd> lock_staging_file(const Path& lock_path) {
  auto meta = staged_file_metadata(lock_path);
  if (!meta) return std::unexpected(meta.error());
  common::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) {
    if (errno == ELOOP) return fail(IoErrorKind::InvalidInput, kMsgStagingNotRegular);
    return sys_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(IoErrorKind::InvalidInput, kMsgStagingNotRegular);
  // flock belongs to the open file description, so a second open in this same process is refused too.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return sys_error(errno);
  }
  // The lock lasts as long as this descriptor; the lock file itself stays in the folder.
  return fd;
}

IoResult<std::optional<std::uint64_t>> staged_file_metadata(const Path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a regular file is refused too.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return sys_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(IoErrorKind::InvalidInput, kMsgStagingNotRegular);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

IoResult<std::string> sha256_file(const Path& path) {
  auto file = common::open_regular_file_nofollow(path);
  if (!file) return std::unexpected(file.error());
  std::array<char, 8192> buffer{};
  return common::sha256_hex_of_fd(file->fd.get(), buffer);
}

bool expected_content_range(const std::optional<std::string>& value, std::uint64_t offset, std::uint64_t size) {
  if (!value || size == 0) return false;
  // For offset 100 and size 1000 the text must be "bytes 100-999/1000". The zero test above keeps
  // size - 1 from wrapping.
  std::string want = "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  return *value == want;
}

void emit_component_progress(ProgressMark& mark, const EventEmitter& events, std::string_view id,
                             std::uint64_t received, std::uint64_t total) {
  // Raised before the callback test, so retry counting works without a listener. It never falls:
  // if 80 bytes had arrived and a restart reaches 50, that is no progress.
  if (received > mark.high_water) mark.high_water = received;
  if (!events) return;
  events(kEventComponentProgress, common::Json{{"id", id}, {"received", received}, {"total", total}});
}

IoResult<Path> download_prerequisite(const TrustedCatalog& catalog, std::string_view artifact_id,
                                     std::string_view target, const Path& folder, bool consent, DownloadClient& client,
                                     const EventEmitter& events, std::string_view event_id, common::Clock& clock) {
  RetryState state;
  for (;;) {
    auto result = attempt(catalog, artifact_id, target, folder, consent, client, events, event_id, state.mark);
    if (result) return result;
    if (!is_retryable_download_error(result.error().kind)) return result;
    // Two failures without new bytes pause 5 and then 15 seconds; if the mark rises before the
    // next failure, the index returns to 0 and the pause is 5 again. Once kRetryPauseCount pauses
    // in a row bring nothing new, the error is returned.
    std::size_t index = state.mark.high_water > state.mark_at_last_pause ? 0 : state.pauses;
    if (index >= kRetryPauseCount) return result;
    emit(events, kEventComponentWaiting, common::Json{{"id", event_id}});
    clock.sleep_for(std::chrono::seconds(retry_pause_seconds(index)));
    state.pauses = index + 1;
    state.mark_at_last_pause = state.mark.high_water;
  }
}

}  // namespace vostrel::provisioning
