// Computes the SHA-256 of a run of items (the file members of an extraction) on a thread of its
// own, so that the thread writing the files does not hash them. The writer reads each piece of an
// item straight into space this object hands out, writes it from there and commits it; the pieces
// go to the hashing thread a batch at a time, a bounded number of batches ahead. The digests come
// back in the order the items were ended, as 64 lower-case hex digits. Without a thread the
// hashing happens on the writer's thread instead; the answers are the same.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/thread.hpp"

namespace vostrel::provisioning {

class MemberDigests {
 public:
  // At most batches * batch_size bytes are held that were committed and not hashed yet.
  explicit MemberDigests(std::size_t batch_size = 1 << 20, std::size_t batches = 4);
  ~MemberDigests();  // stops the thread (unhashed pieces are dropped) and waits for it
  MemberDigests(const MemberDigests&) = delete;
  MemberDigests& operator=(const MemberDigests&) = delete;

  // Space for the next piece of the current item: at least min(want, batch size) bytes.
  std::span<char> space(std::size_t want);
  // The first n bytes of the last space() belong to the current item.
  void commit(std::size_t n);
  // Ends the current item; its digest is the next one in finish()'s answer.
  void end_item();
  // Every item's digest in the order the items were ended; the object is used up afterwards. Fewer
  // digests than items only when the hashing thread ended abnormally.
  std::vector<std::string> finish();

 private:
  struct Piece {
    std::size_t length = 0;
    bool ends_item = false;
  };
  struct Batch {
    std::vector<char> bytes;
    std::size_t used = 0;
    std::vector<Piece> pieces;
  };
  void hash_batch(Batch& batch);
  void submit();
  void run();

  std::size_t batch_size_;
  Batch current_;
  common::Sha256 hash_;               // the hashing thread's (or the writer's without a thread)
  std::vector<std::string> digests_;  // the hashing thread's until finish() has joined it
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;     // waiting to be hashed, oldest first
  std::vector<Batch> spare_;   // hashed, ready to be filled again
  std::size_t in_flight_ = 0;  // batches handed over and not given back
  std::size_t max_in_flight_;
  bool closing_ = false;   // no more batches will come
  bool stopping_ = false;  // drop what is left and end
  bool ended_ = false;     // the thread has ended (also abnormally)
  common::ThreadHandle thread_;
  bool threaded_ = false;
};

}  // namespace vostrel::provisioning
