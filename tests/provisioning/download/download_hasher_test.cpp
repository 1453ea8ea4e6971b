// The digest thread of the downloads against the one-shot digest of the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "provisioning/download_hasher.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

using common::Path;
using test::TempDir;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Feeds `data` after a prefix of `prefix` bytes read back from a file, in submitted batches of at
// most `step` bytes.
common::IoResult<std::string> digest_in_batches(const std::string& data, std::size_t prefix, std::size_t step) {
  TempDir dir;
  Path file = dir / "part";
  EXPECT_TRUE(common::write_file(file, data.substr(0, prefix)));
  auto opened = common::open_regular_file_nofollow(file);
  EXPECT_TRUE(opened);
  auto hasher = DownloadHasher::start(opened->fd.get(), prefix);
  EXPECT_TRUE(hasher);
  for (std::size_t at = prefix; at < data.size(); at += step) {
    auto batch = (*hasher)->take();
    std::size_t n = std::min(step, data.size() - at);
    batch.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    (*hasher)->submit(std::move(batch));
  }
  return (*hasher)->finish();
}

TEST(DownloadHasher, MatchesTheWholeDigestWhereverPrefixAndBatchesEnd) {
  const std::size_t big = DownloadHasher::kBatchBytes;
  // More batches than are in flight at once, so take() has to wait for the thread.
  const std::size_t large = big * (DownloadHasher::kBatches + 3) + 777;
  struct Case {
    std::size_t size, prefix, step;
  };
  for (const Case& c :
       {Case{large, 0, big}, Case{5000, 0, 1}, Case{large, 1, big}, Case{large, big + 1, 4097},
        Case{large, big * 3 - 1, big}, Case{large, large - 1, big}, Case{large, large, big}, Case{0, 0, big}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " prefix " + std::to_string(c.prefix) + " step " +
                 std::to_string(c.step));
    const std::string data = pattern(c.size);
    auto got = digest_in_batches(data, c.prefix, c.step);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, common::sha256_hex(data));
  }
}

TEST(DownloadHasher, PrefixShorterThanAnnouncedIsAnError) {
  TempDir dir;
  Path file = dir / "part";
  ASSERT_TRUE(common::write_file(file, pattern(1000)));
  auto opened = common::open_regular_file_nofollow(file);
  ASSERT_TRUE(opened);
  auto hasher = DownloadHasher::start(opened->fd.get(), 1001);
  ASSERT_TRUE(hasher);
  auto batch = (*hasher)->take();
  batch.assign(10, 'x');
  (*hasher)->submit(std::move(batch));
  auto got = (*hasher)->finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, common::IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace vostrel::provisioning
