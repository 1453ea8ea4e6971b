/*
 * Compares the hashing helpers with the openssl command line tool, which must be installed, and
 * with a published HMAC vector, then covers the comparison, hex and random helpers with fixed
 * cases.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::common {
namespace {

// Digests are checked against the openssl command line, an independent implementation.
std::string openssl_hex(const std::string& args, const std::string& data) {
  test::TempDir dir;
  auto file = dir / "in";
  EXPECT_TRUE(write_file(file, data));
  std::string out;
  // With -r the digest comes first and the file name after it, so the first 64 characters are the
  // 32 bytes in hex. The arguments reach the shell unquoted and must be plain words.
  test::run_shell("openssl dgst -sha256 " + args + " -r " + file.string(), &out);
  return out.substr(0, 64);
}

TEST(Crypto, Sha256MatchesOpenSslCli) {
  for (std::string data : {std::string(), std::string("abc"), std::string(100000, 'x'), std::string("\0\1\2", 3)}) {
    EXPECT_EQ(sha256_hex(data), openssl_hex("", data));
    Sha256 streaming;
    // Pieces of 7 bytes do not line up with the 64-byte block of SHA-256: the tenth covers bytes
    // 63 to 69 and so spans two blocks.
    for (std::size_t i = 0; i < data.size(); i += 7) streaming.update(std::string_view(data).substr(i, 7));
    EXPECT_EQ(to_hex_lower(streaming.finish()), sha256_hex(data));
  }
}

TEST(Crypto, HmacMatchesOpenSslCliAndRfc4231) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 64 bytes is the longest key HMAC-SHA-256 uses as it stands; a longer one is hashed first.
  std::string key(64, 'k');
  EXPECT_EQ(hmac_sha256_hex(key, "payload\nline"), openssl_hex("-hmac " + key, "payload\nline"));
}

TEST(Crypto, ConstantTimeCompareAndHex) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_EQ(to_hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(from_hex("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(from_hex(""), std::string());
  // An odd length or a foreign digit gives no value, unlike the empty text above, which is a valid
  // empty result.
  EXPECT_FALSE(from_hex("0"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex("00g0"));
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vostrel::common
