// The member digests against one-shot SHA-256 of the same bytes, with batches small enough that
// items span batches, batches hold many items and the writer waits for the hashing thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "provisioning/member_digests.hpp"

namespace vostrel::provisioning {
namespace {

// Writes each item through space()/commit() in pieces of at most `piece` bytes.
std::vector<std::string> digests_of(const std::vector<std::string>& items, std::size_t batch, std::size_t batches,
                                    std::size_t piece) {
  MemberDigests digests(batch, batches);
  for (const auto& item : items) {
    std::size_t done = 0;
    while (done < item.size()) {
      auto space = digests.space(std::min(piece, item.size() - done));
      const std::size_t n = std::min({space.size(), piece, item.size() - done});
      std::memcpy(space.data(), item.data() + done, n);
      digests.commit(n);
      done += n;
    }
    digests.end_item();
  }
  return digests.finish();
}

TEST(MemberDigests, AnswerTheDigestOfEveryItemInOrder) {
  std::vector<std::string> items = {"", "a", std::string(5000, 'x'), "", std::string(3 * 4096 + 17, 'y')};
  for (int i = 0; i < 3000; ++i) items.push_back("item " + std::to_string(i) + std::string(i % 97, 'z'));
  items.push_back(std::string(1 << 20, 'q'));
  std::vector<std::string> expected;
  for (const auto& item : items) expected.push_back(common::sha256_hex(item));

  struct Case {
    const char* label;
    std::size_t batch, batches, piece;
  };
  const Case cases[] = {
      {"the defaults", 1 << 20, 4, 1 << 20},
      {"items span batches", 4096, 2, 4096},
      {"one-byte pieces, one batch ahead", 64, 1, 1},
      {"pieces larger than a batch", 1000, 3, 1 << 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(digests_of(items, c.batch, c.batches, c.piece), expected);
  }
}

TEST(MemberDigests, NoItemsAndAnAbandonedRunEndCleanly) {
  EXPECT_TRUE(MemberDigests().finish().empty());
  // Left without finish (an extraction that failed halfway): the thread is stopped and joined.
  MemberDigests abandoned(64, 1);
  for (int i = 0; i < 100; ++i) {
    auto space = abandoned.space(10);
    std::memset(space.data(), 'a', 10);
    abandoned.commit(10);
    if (i % 3 == 0) abandoned.end_item();
  }
}

}  // namespace
}  // namespace vostrel::provisioning
