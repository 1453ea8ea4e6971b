/*
 * Passes batches of pieces from the writer to a single hashing thread and takes the emptied
 * buffers back for reuse. The writer repeats space, commit and end_item and calls finish once; a
 * batch goes from current_ through full_ to run() and back through spare_. One mutex guards the
 * queues, in_flight_ and the flags, and one condition variable serves both directions. hash_ and
 * digests_ need no lock, because just one thread at a time uses them.
 */
#include "provisioning/member_digests.hpp"

#include <algorithm>

namespace vostrel::provisioning {

MemberDigests::MemberDigests(std::size_t batch_size, std::size_t batches)
    : batch_size_(std::max<std::size_t>(batch_size, 1)), max_in_flight_(std::max<std::size_t>(batches, 1)) {
  current_.bytes.resize(batch_size_);
  auto t = common::spawn_thread("member-digests", 0, [this] { run(); });
  if (t) {
    thread_ = std::move(*t);
    threaded_ = true;
  }
}

MemberDigests::~MemberDigests() {
  if (!threaded_ || !thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)thread_.join();
}

void MemberDigests::hash_batch(Batch& batch) {
  std::size_t offset = 0;
  for (const Piece& piece : batch.pieces) {
    hash_.update(batch.bytes.data() + offset, piece.length);
    offset += piece.length;
    // An item cut by a batch boundary continues in the next batch, as hash_ is finished only at
    // the piece that ends it.
    if (piece.ends_item) digests_.push_back(common::to_hex_lower(hash_.finish()));
  }
  batch.used = 0;
  batch.pieces.clear();
}

void MemberDigests::run() {
  // However the thread ends, the writer must not wait for it any more.
  struct Ended {
    MemberDigests& self;
    ~Ended() {
      {
        std::lock_guard lock(self.mutex_);
        self.ended_ = true;
      }
      self.changed_.notify_all();
    }
  } ended{*this};
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !full_.empty() || closing_ || stopping_; });
      // closing_ alone does not end the loop while batches wait, so finish() gets them all hashed;
      // stopping_ leaves them.
      if (stopping_ || full_.empty()) return;
      batch = std::move(full_.front());
      full_.pop_front();
    }
    hash_batch(batch);
    {
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(batch));
      --in_flight_;
    }
    changed_.notify_all();
  }
}

void MemberDigests::submit() {
  if (current_.pieces.empty()) return;
  if (!threaded_) {
    hash_batch(current_);
    return;
  }
  Batch next;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_flight_ < max_in_flight_ || !spare_.empty() || ended_; });
    if (ended_) {
      // The thread is gone: the digests are incomplete whatever follows, so the batch is dropped.
      current_.used = 0;
      current_.pieces.clear();
      return;
    }
    full_.push_back(std::move(current_));
    ++in_flight_;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  // A new buffer is made only when spare_ was empty, which keeps the total at max_in_flight_ + 1:
  // five with the default of four.
  if (next.bytes.empty()) next.bytes.resize(batch_size_);
  current_ = std::move(next);
}

std::span<char> MemberDigests::space(std::size_t want) {
  // With batches of 1000 bytes and 900 used, a want of 200 submits the 900 and offers a whole
  // buffer. Earlier spans are void then.
  const std::size_t need = std::min(std::max<std::size_t>(want, 1), batch_size_);
  if (current_.bytes.size() - current_.used < need) submit();
  return std::span<char>(current_.bytes.data() + current_.used, current_.bytes.size() - current_.used);
}

void MemberDigests::commit(std::size_t n) {
  if (n == 0) return;
  current_.used += n;
  // Consecutive pieces of one item are one piece.
  if (!current_.pieces.empty() && !current_.pieces.back().ends_item) {
    current_.pieces.back().length += n;
  } else {
    current_.pieces.push_back(Piece{n, false});
  }
}

void MemberDigests::end_item() {
  if (current_.pieces.empty() || current_.pieces.back().ends_item) {
    // An empty item still needs a piece, or it would get no digest and shift the later ones.
    current_.pieces.push_back(Piece{0, true});
  } else {
    current_.pieces.back().ends_item = true;
  }
}

std::vector<std::string> MemberDigests::finish() {
  submit();
  if (threaded_) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    (void)thread_.join();
  }
  return std::move(digests_);
}

}  // namespace vostrel::provisioning
