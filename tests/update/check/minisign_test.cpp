// The package signature check against signatures made by the real minisign: prehashed and legacy
// signatures of the right key pass; another key, a changed byte, an edited trusted comment and
// texts that are not base64 or not UTF-8 are refused with the component's kinds.
#include <gtest/gtest.h>

#include "update/check/update_fixture.hpp"
#include "update/minisign.hpp"

namespace vostrel::update {
namespace {

using checkfx::b64;
using checkfx::MinisignKey;
using updater::UpdaterErrorKind;

// Checks package signatures made with real keys against a 70,000-byte package that is rebuilt for
// each test. The fixture keeps the same bytes twice: as a file, which the key helper signs, and as
// a string, which the verifier reads, so the two must stay equal. The tests then run the whole
// check in one call, run it again through decode, start, update and finish, and last feed it texts
// that fail before or during decoding.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = std::string(70'000, 'x');
    // The cast keeps the low eight bits, so the pattern repeats after 256 bytes: index 1 gives 7,
    // index 37 gives 259 and so 3.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 7);
    file_ = dir_ / "package.bin";
    ASSERT_TRUE(common::write_file(file_, package_));
  }
  test::TempDir dir_;
  std::string package_;
  common::Path file_;
};

TEST_F(MinisignTest, SignaturesOfTheRealTool) {
  MinisignKey key(dir_ / "key");
  MinisignKey other(dir_ / "other");
  const std::string prehashed = key.sign_b64(file_);
  const std::string legacy = key.sign_b64(file_, true);
  // A sound signature over the same bytes, so in its row the key is the one thing that differs.
  const std::string foreign = other.sign_b64(file_);
  std::string changed = package_;
  // Flips one bit at index 35,000; the length stays the same, so a refusal must come from the
  // content.
  changed[changed.size() / 2] ^= 0x01;

  // The trusted comment edited: the global signature no longer covers it.
  auto sig_text = decode_base64_text(prehashed);
  ASSERT_TRUE(sig_text);
  std::string edited = *sig_text;
  // The leading newline keeps the search off the "untrusted comment: " line, which contains the
  // same words. The searched text is 18 characters long, so the x becomes the first character of
  // the comment itself.
  edited.insert(edited.find("\ntrusted comment: ") + 18, "x");

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    bool ok;
  };
  const Case cases[] = {
      {"prehashed signature", package_, prehashed, true},    {"legacy signature", package_, legacy, true},
      {"another key's signature", package_, foreign, false}, {"one changed byte, prehashed", changed, prehashed, false},
      {"one changed byte, legacy", changed, legacy, false},  {"trusted comment edited", package_, b64(edited), false},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(c.package, key.pubkey_b64(), c.signature);
    EXPECT_EQ(result.has_value(), c.ok) << c.name << ": "
                                        << (result ? "" : updater::updater_error_text(result.error()));
    // A row that wrongly passes has no error to read, so the kind is looked at only when there is
    // one.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().kind, UpdaterErrorKind::Signature) << c.name;
    }
  }
}

TEST_F(MinisignTest, PiecesGiveTheSameAnswerAsTheWhole) {
  MinisignKey key(dir_ / "key");
  auto pub = signature_key_decode(*decode_base64_text(key.pubkey_b64()));
  auto sig = signature_decode(*decode_base64_text(key.sign_b64(file_)));
  ASSERT_TRUE(pub && sig);
  EXPECT_EQ(sig->kind, MinisignKind::Prehashed);
  auto check = MinisignCheck::start(*pub, *sig);
  ASSERT_TRUE(check);
  // 4093 does not divide 70,000: seventeen full pieces make 69,581 bytes and the eighteenth
  // carries the last 419, which substr cuts to what is left.
  for (std::size_t at = 0; at < package_.size(); at += 4093) check->update(std::string_view(package_).substr(at, 4093));
  EXPECT_TRUE(check->finish_prehashed());
}

TEST_F(MinisignTest, TextsThatAreNotKeysOrSignatures) {
  MinisignKey key(dir_ / "key");
  const std::string not_utf8 = b64("\xff\xfe signature");
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    UpdaterErrorKind kind;
  };
  // Valid for this package and key, so the rows with a bad public key can fail only because of
  // that key.
  const std::string good_sig = key.sign_b64(file_);
  const Case cases[] = {
      {"signature not base64", key.pubkey_b64(), "not base64!", UpdaterErrorKind::Base64},
      {"signature not UTF-8", key.pubkey_b64(), not_utf8, UpdaterErrorKind::SignatureNotUtf8},
      {"public key not base64", "RWQ key", good_sig, UpdaterErrorKind::Base64},
      {"public key without its comment line", b64("RWQCOuZ+3tKqXiFOrVUTc/jhYCQhrF/1kSG8qfZe/nNEHUlf4OknH6tU\n"),
       good_sig, UpdaterErrorKind::Signature},
      {"signature file cut after its signature line", key.pubkey_b64(),
       b64(decode_base64_text(good_sig)->substr(0, decode_base64_text(good_sig)->find("trusted"))),
       UpdaterErrorKind::Signature},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(package_, c.pubkey, c.signature);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  // The message must quote the signature as it was passed in, still in base64, and not the decoded
  // bytes, which are not valid text.
  auto result = verify_update_signature(package_, key.pubkey_b64(), not_utf8);
  ASSERT_FALSE(result);
  EXPECT_EQ(updater::updater_error_text(result.error()),
            "The signature " + not_utf8 +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file made by the packaging tool, as a string.");
}

}  // namespace
}  // namespace vostrel::update
