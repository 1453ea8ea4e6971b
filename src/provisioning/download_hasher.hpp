// The SHA-256 of a download worked out while its bytes arrive: the receiving thread hands over
// filled batches, a thread of its own digests them in order (after the prefix a resumed download
// already holds on disk), so no second read of the finished file is needed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/thread.hpp"

namespace vostrel::provisioning {

class DownloadHasher {
 public:
  // Bytes per batch, and batches in flight: the memory the hashing of one download holds.
  static constexpr std::size_t kBatchBytes = 1u << 20;
  static constexpr std::size_t kBatches = 4;

  using Batch = std::vector<char>;

  // Starts the thread. With prefix_length > 0 it first digests bytes [0, prefix_length) of
  // prefix_fd (read with pread, so the caller may go on appending to the same descriptor), which
  // must stay open until finish() or destruction.
  static common::IoResult<std::unique_ptr<DownloadHasher>> start(int prefix_fd, std::uint64_t prefix_length);
  ~DownloadHasher();  // stops the thread; what it was digesting is dropped
  DownloadHasher(const DownloadHasher&) = delete;
  DownloadHasher& operator=(const DownloadHasher&) = delete;

  // An empty batch with room for kBatchBytes; waits while every batch is still being digested.
  Batch take();
  // Appends the batch's bytes to the digest, in the order of the calls.
  void submit(Batch batch);
  // Waits for the digest of everything submitted, as lower-case hex. A failed or short read of the
  // prefix is the error.
  common::IoResult<std::string> finish();

 private:
  DownloadHasher() = default;
  void run(int prefix_fd, std::uint64_t prefix_length);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::vector<Batch> free_;
  bool closed_ = false;
  bool done_ = false;
  std::optional<common::IoResult<std::string>> result_;
  common::ThreadHandle thread_;
};

}  // namespace vostrel::provisioning
