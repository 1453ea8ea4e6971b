// Runs a byte source on a thread of its own, a bounded number of pieces ahead of its reader, so
// that inflating an archive and writing its members happen side by side. The reader sees exactly
// the bytes and the error the source gave, in the same order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "common/io.hpp"
#include "common/thread.hpp"
#include "provisioning/tar_reader.hpp"

namespace vostrel::provisioning {

class ReadAhead {
 public:
  // Holds at most pieces * piece_size bytes that were read from the source and not yet by the
  // reader. Without a thread the source is read on the caller's thread instead.
  explicit ReadAhead(ByteReader source, std::size_t piece_size = 256 * 1024, std::size_t pieces = 4);
  ~ReadAhead();  // stops the thread and waits for it
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  common::IoResult<std::size_t> read(char* out, std::size_t n);
  ByteReader as_reader();

 private:
  struct Piece {
    std::vector<char> bytes;
    std::size_t length = 0;
    std::size_t offset = 0;
  };
  void produce();

  ByteReader source_;
  std::vector<Piece> pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;    // the piece the reader takes from
  std::size_t filled_ = 0;  // pieces ready for the reader
  bool source_done_ = false;
  std::optional<common::IoError> error_;  // the source's error, after the pieces before it
  bool stopping_ = false;
  common::ThreadHandle thread_;
  bool threaded_ = false;
};

}  // namespace vostrel::provisioning
