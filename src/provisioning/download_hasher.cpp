/*
 * A fixed set of batches circulates under one mutex: take() draws an empty one from free_,
 * submit() queues it in full_, and run() digests it on the worker thread and returns it. This
 * slows a receiver that outpaces the digest instead of letting memory grow. finish() belongs after
 * the last submit(), because closing lets the worker end once full_ is empty.
 */
#include "provisioning/download_hasher.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/crypto.hpp"
#include "provisioning/download.hpp"

namespace vostrel::provisioning {

common::IoResult<std::unique_ptr<DownloadHasher>> DownloadHasher::start(int prefix_fd, std::uint64_t prefix_length) {
  std::unique_ptr<DownloadHasher> hasher(new DownloadHasher());
  for (std::size_t i = 0; i < kBatches; ++i) {
    Batch batch;
    batch.reserve(kBatchBytes);
    hasher->free_.push_back(std::move(batch));
  }
  // The object stays at this heap address when the unique_ptr moves to the caller, and the
  // destructor joins the thread before the members go.
  DownloadHasher* self = hasher.get();
  auto thread = common::spawn_thread("download-hash", 0,
                                     [self, prefix_fd, prefix_length] { self->run(prefix_fd, prefix_length); });
  if (!thread) return common::io_fail(common::IoErrorKind::Other, thread.error());
  hasher->thread_ = std::move(*thread);
  return hasher;
}

// Emptying full_ ends the worker after the batch in hand, but a prefix read under way is not
// interrupted, so the join waits for it.
DownloadHasher::~DownloadHasher() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    full_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A batch taken must come back through submit(); one dropped elsewhere leaves circulation for
// good.
DownloadHasher::Batch DownloadHasher::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty(); });
  Batch batch = std::move(free_.back());
  free_.pop_back();
  batch.clear();
  return batch;
}

void DownloadHasher::submit(Batch batch) {
  {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

common::IoResult<std::string> DownloadHasher::finish() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_; });
  return *result_;
}

void DownloadHasher::run(int prefix_fd, std::uint64_t prefix_length) {
  common::Sha256 digest;
  std::optional<common::IoError> failure;
  if (prefix_length > 0) {
    // The prefix goes through a batch of our own, so the receiving side keeps all of its batches.
    Batch buffer(kBatchBytes);
    std::uint64_t at = 0;
    while (at < prefix_length) {
      // A prefix of 2,500,000 bytes asks for 1,048,576 twice, then 402,848; a short read merely
      // advances the offset by less.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix_length - at));
      ssize_t n = ::pread(prefix_fd, buffer.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = common::io_error_from_errno(errno);
        break;
      }
      if (n == 0) {  // the kept bytes shrank under us: what follows cannot be their continuation
        failure = common::IoError{common::IoErrorKind::UnexpectedEof, std::string(kMsgTruncated)};
        break;
      }
      digest.update(buffer.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closed_ || !full_.empty(); });
    if (full_.empty()) break;
    Batch batch = std::move(full_.front());
    full_.pop_front();
    lock.unlock();
    // After a failed prefix read, batches are still recycled undigested, or take() would block
    // forever; finish() reports the error.
    if (!failure) digest.update(batch.data(), batch.size());
    lock.lock();
    free_.push_back(std::move(batch));
    changed_.notify_all();
  }
  if (failure) {
    result_ = std::unexpected(*failure);
  } else {
    result_ = common::to_hex_lower(digest.finish());
  }
  done_ = true;
  changed_.notify_all();
}

}  // namespace vostrel::provisioning
