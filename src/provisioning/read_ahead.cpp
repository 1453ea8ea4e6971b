/*
 * Fills a ring of buffers from the source on a second thread while the caller drains them in the
 * same order. The mutex guards the filled count and the end, error and stop marks; bytes move
 * outside it, because a piece belongs to one side at a time. Calls to read() must come from one
 * thread at a time, as it uses the head piece unlocked.
 */
#include "provisioning/read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace vostrel::provisioning {

ReadAhead::ReadAhead(ByteReader source, std::size_t piece_size, std::size_t pieces)
    : source_(std::move(source)), pieces_(std::max<std::size_t>(pieces, 1)) {
  // Sized before the thread starts; a zero-length piece would make the source's 0 look like the
  // end.
  for (auto& p : pieces_) p.bytes.resize(std::max<std::size_t>(piece_size, 1));
  auto t = common::spawn_thread("read-ahead", 0, [this] { produce(); });
  if (t) {
    thread_ = std::move(*t);
    threaded_ = true;
  }
}

ReadAhead::~ReadAhead() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)thread_.join();
}

void ReadAhead::produce() {
  std::size_t tail = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return filled_ < pieces_.size() || stopping_; });
      if (stopping_) return;
    }
    // The piece at tail is free: only this thread touches it until it is counted as filled.
    Piece& piece = pieces_[tail];
    auto got = source_(piece.bytes.data(), piece.bytes.size());
    {
      std::lock_guard lock(mutex_);
      if (!got || *got == 0) {
        if (!got) error_ = got.error();
        source_done_ = true;
      } else {
        piece.length = *got;
        piece.offset = 0;
        ++filled_;
        tail = (tail + 1) % pieces_.size();
      }
    }
    changed_.notify_all();
    if (!got || *got == 0) return;
  }
}

common::IoResult<std::size_t> ReadAhead::read(char* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (!threaded_) return source_(out, n);
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > 0 || source_done_; });
    // Filled pieces go out before the end or the error, which every later call then returns again.
    if (filled_ == 0) {
      if (error_) return std::unexpected(*error_);
      return std::size_t{0};
    }
  }
  // The piece at head is the reader's until it gives it back.
  Piece& piece = pieces_[head_];
  // May give less than n: with 30 bytes left in the piece, a request for 100 returns 30.
  const std::size_t k = std::min(n, piece.length - piece.offset);
  std::memcpy(out, piece.bytes.data() + piece.offset, k);
  piece.offset += k;
  if (piece.offset == piece.length) {
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % pieces_.size();
      --filled_;
    }
    changed_.notify_all();
  }
  return k;
}

ByteReader ReadAhead::as_reader() {
  return [this](char* out, std::size_t n) { return read(out, n); };
}

}  // namespace vostrel::provisioning
