// The request text, the digests and the two answer readers, without a socket.
#include <gtest/gtest.h>

#include <limits>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "sidecar/setup_labels.hpp"
#include "sidecar/signed_client.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::sidecar {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kQuickKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kNonce = "00112233445566778899aabbccddeeff";
// The SHA-256 of the empty text, which ends the signed text of a request without a body.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The 15 is the length of the header name with its colon and space, and 64 is a SHA-256 digest in
// hex. The header must be present, since the position is not checked.
std::string mac_line(const std::string& request) {
  auto at = request.find("x-vostrel-mac: ") + 15;
  return request.substr(at, 64);
}

TEST(SignedRequestText, GetCarriesNoBodyAndDigestsTheEmptyText) {
  const std::string text = format_signed_request(18090, kSecret, kNonce, "1700000000123", "GET", "/api/gate");
  // The signed text is the label, nonce, time, method, path, content type and body hash, joined by
  // newlines. A GET has no content type, but its place is kept as an empty line, hence the two
  // newlines after the path.
  const std::string expected_mac = common::hmac_sha256_hex(
      kSecret, std::string(request_label) + "\n" + kNonce + "\n1700000000123\nGET\n/api/gate\n\n" + kEmptySha);
  // The whole text is compared, so the order of the headers is fixed too, and a GET must not gain
  // a Content-Type or Content-Length.
  EXPECT_EQ(text,
            "GET /api/gate HTTP/1.1\r\n"
            "Host: 127.0.0.1:18090\r\n"
            "Origin: vostr://localhost\r\n"
            "x-vostrel-nonce: " +
                kNonce +
                "\r\n"
                "x-vostrel-ts: 1700000000123\r\n"
                "x-vostrel-mac: " +
                expected_mac +
                "\r\n"
                "Connection: close\r\n\r\n");
}

TEST(SignedRequestText, PlainPostSendsTheEmptyObject) {
  const std::string text = format_signed_request(4242, kSecret, kNonce, "5", "POST", "/api/window-hidden");
  // With no body given, the two bytes {} are both sent and hashed, and application/json fills the
  // place that is empty for a GET.
  const std::string expected_mac =
      common::hmac_sha256_hex(kSecret, std::string(request_label) + "\n" + kNonce + "\n5\nPOST\n/api/window-hidden\n" +
                                           "application/json\n" + common::sha256_hex("{}"));
  EXPECT_EQ(text,
            "POST /api/window-hidden HTTP/1.1\r\n"
            "Host: 127.0.0.1:4242\r\n"
            "Origin: vostr://localhost\r\n"
            "x-vostrel-nonce: " +
                kNonce +
                "\r\n"
                "x-vostrel-ts: 5\r\n"
                "x-vostrel-mac: " +
                expected_mac +
                "\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 2\r\n"
                "Connection: close\r\n\r\n{}");
}

TEST(SignedRequestText, PostWithProofSignsTheCallersBody) {
  const std::string body = R"({"version":"1.4.0-\u00e9"})";
  const std::string text =
      format_signed_post_with_os_proof(18090, kSecret, kQuickKey, kNonce, "77", "/api/update/ready", body);
  // The proof covers only its label and the nonce, so it ties the quick key to this request; the
  // path and body are covered by the main digest.
  const std::string proof = common::hmac_sha256_hex(kQuickKey, std::string(quick_unlock_label) + "\n" + kNonce);
  EXPECT_NE(text.find("\r\nx-vostrel-os-auth: " + proof + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(body));
  EXPECT_EQ(mac_line(text), request_mac(kSecret, kNonce, "77", "POST", "/api/update/ready", "application/json", body));
  // The counterpart of the check above: a digest over the default {} would differ, so the caller's
  // own body is what was signed.
  EXPECT_NE(mac_line(text), request_mac(kSecret, kNonce, "77", "POST", "/api/update/ready", "application/json", "{}"));
}

TEST(SignedRequestText, LabelsOriginAndNumbers) {
  EXPECT_EQ(common::kOwnOrigin.size(), 17u);
  // Different labels keep a request's digest from being valid as an answer's digest, although both
  // are made with the same key.
  EXPECT_NE(request_label, answer_label);
  EXPECT_EQ(request_label.substr(0, 15), answer_label.substr(0, 15));
  // The bytes check that leading zeros are kept and that a value above 0x7F, negative where char
  // is signed, does not spill into extra digits.
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x10};
  EXPECT_EQ(common::to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 3)), "00ab10");

  // The last two values are the largest of 64 bits and of 128 bits, so a conversion that narrows
  // to 64 bits on the way would fail on the last one.
  const std::pair<unsigned __int128, std::string> decimals[] = {
      {0, "0"},
      {7, "7"},
      {1'700'000'000'123ULL, "1700000000123"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {~static_cast<unsigned __int128>(0), "340282366920938463463374607431768211455"},
  };
  for (const auto& [value, text] : decimals) EXPECT_EQ(format_decimal_u128(value), text);

  EXPECT_EQ(timestamp_text(1'700'000'000'000, 0), "1700000000000");
  EXPECT_EQ(timestamp_text(1'700'000'000'000, -1'000), "1699999999000");
  // 1000 - 5000 would be -4000; a time before the epoch is held at 0 and not written with a minus
  // sign.
  EXPECT_EQ(timestamp_text(1'000, -5'000), "0");
  // Twice the largest signed 64-bit value is 2^64 - 2, which overflows that type, so the sum has
  // to be made in a wider one.
  EXPECT_EQ(timestamp_text(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()),
            "18446744073709551614");
}

// The vectors the wizard page's own client is tested with: both clients must give the same digests.
TEST(SignedRequestText, DigestsMatchTheVectorsSharedWithTheWizardPage) {
  auto text = common::read_file(test::source_dir() / "tests/support/wizard_mac_vectors.json");
  ASSERT_TRUE(text.has_value());
  const common::Json doc = common::Json::parse(*text);
  // If the labels in the file differ from the client's, every digest below would differ too, so
  // the test stops here with the plain cause.
  ASSERT_EQ(doc["request_label"], std::string(request_label));
  ASSERT_EQ(doc["answer_label"], std::string(answer_label));
  const std::string key = doc["key"];
  int requests = 0, answers = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    if (v["kind"] == "request") {
      ++requests;
      EXPECT_EQ(
          request_mac(key, v["nonce"].get<std::string>(), v["ts"].get<std::string>(), v["method"].get<std::string>(),
                      v["path"].get<std::string>(), v["content_type"].get<std::string>(), v["body"].get<std::string>()),
          v["mac"]);
    } else {
      ++answers;
      // Answer bodies are kept as hex because they may hold bytes that a JSON string cannot carry.
      // Any kind other than request is read as an answer.
      const auto body = common::from_hex(v["body_hex"].get<std::string>());
      ASSERT_TRUE(body);
      EXPECT_EQ(answer_mac(key, v["nonce"].get<std::string>(), v["status"].get<std::uint16_t>(), *body), v["mac"]);
    }
  }
  // Without these counts, a file with an empty list or only one kind of vector would pass without
  // testing the other digest.
  EXPECT_GT(requests, 0);
  EXPECT_GT(answers, 0);
}

TEST(SignedRequestText, MacHeaderNameInAnyCase) {
  // This function ignores case but does not trim. Spaces around a name are removed before it is
  // asked, as the case with name case and spaces further down shows.
  const std::pair<const char*, bool> cases[] = {{"x-vostrel-mac", true},   {"X-Vostrel-MAC", true},
                                                {"x-vostrel-mac ", false}, {"x-vostrel-ma", false},
                                                {"x_vostrel-mac", false},  {"", false}};
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_mac_header_name(name), ok) << name;
}

// No Content-Length is added, so the readers must take everything after the empty line as the
// body.
std::string reply(const std::string& status_line, const std::vector<std::string>& headers, const std::string& body) {
  std::string text = status_line + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n" + body;
}

TEST(VerifiedAnswer, OnlyAnExact200WithTheFirstDigestRightIsBelieved) {
  const std::string body = R"({"step":"done","lock":{"state":"open"}})";
  const std::string good = answer_mac(kSecret, kNonce, 200, body);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed digest made with the right key for another request, as a replayed answer would
  // carry.
  const std::string other_nonce = answer_mac(kSecret, "ffeeddccbbaa99887766554433221100", 200, body);
  struct Case {
    const char* name;
    std::string reply;
    // The phase when the answer is believed, or nullopt when it is refused.
    std::optional<std::string> phase;
  };
  // The accepted rows show what may vary: the HTTP version 1.0 or 1.1, the case and spacing of the
  // header name, spaces around the digest, and extra lines. The refused rows start from the good
  // reply and change one thing each, and the status line must match to the last character. A
  // digest of 63 or 65 digits fails even though it shares its first 63 with the right one.
  const Case cases[] = {
      {"plain", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + good}, body), "done"},
      {"http/1.0", reply("HTTP/1.0 200 OK", {"Content-Type: application/json", "x-vostrel-mac: " + good}, body),
       "done"},
      {"name case and spaces", reply("HTTP/1.1 200 OK", {"  X-Vostrel-Mac  :   " + good + "  "}, body), "done"},
      {"second header ignored", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + good, "x-vostrel-mac: nope"}, body),
       "done"},
      {"lines without colon skipped", reply("HTTP/1.1 200 OK", {"junk", "x-vostrel-mac: " + good}, body), "done"},
      {"upper-case digest", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + upper}, body), std::nullopt},
      {"first of two wrong",
       reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + other_nonce, "x-vostrel-mac: " + good}, body), std::nullopt},
      {"digest of another nonce", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + other_nonce}, body), std::nullopt},
      {"digest of 401", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + answer_mac(kSecret, kNonce, 401, body)}, body),
       std::nullopt},
      {"digest cut short", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + good.substr(0, 63)}, body), std::nullopt},
      {"digest with junk", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + good + "0"}, body), std::nullopt},
      {"no digest", reply("HTTP/1.1 200 OK", {"x-other: " + good}, body), std::nullopt},
      {"trailing space", reply("HTTP/1.1 200 OK ", {"x-vostrel-mac: " + good}, body), std::nullopt},
      {"ok lower case", reply("HTTP/1.1 200 ok", {"x-vostrel-mac: " + good}, body), std::nullopt},
      {"status 201", reply("HTTP/1.1 201 OK", {"x-vostrel-mac: " + good}, body), std::nullopt},
      {"no empty line", "HTTP/1.1 200 OK\r\nx-vostrel-mac: " + good + "\r\n" + body, std::nullopt},
      {"body changed", reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + good}, body + " "), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_verified_answer(kSecret, kNonce, c.reply), c.phase);
  }
}

TEST(VerifiedAnswer, SignedBodiesWithoutAPhaseAreNotBelieved) {
  // The NUL inside the string is meant to reach the reader, so the body is built below from the
  // array's size without its terminator. A raw NUL is not allowed in a JSON string, so the body is
  // refused.
  static constexpr char kNulBody[] = "{\"step\":\"a\0b\"}";
  // Each body is signed correctly, so its content alone decides. An empty step still counts as a
  // phase, while a missing one or a number does not, and text after the object spoils the whole
  // body.
  const std::pair<std::string, std::optional<std::string>> bodies[] = {
      {R"({"step":"sign-in"})", "sign-in"},
      {R"({"step":""})", ""},
      {R"({"step":"done","lock":{"state":"background"}})", "background"},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"lock":{"state":"open"}})", std::nullopt},
      {R"({"step":5})", std::nullopt},
      {R"({"step":"done"} trailing)", std::nullopt},
      {std::string(kNulBody, sizeof kNulBody - 1), std::nullopt},
  };
  for (const auto& [body, phase] : bodies) {
    SCOPED_TRACE(body);
    auto text = reply("HTTP/1.1 200 OK", {"x-vostrel-mac: " + answer_mac(kSecret, kNonce, 200, body)}, body);
    EXPECT_EQ(read_verified_answer(kSecret, kNonce, text), phase);
  }
}

TEST(ClockAnswer, OnlyASigned401WithAWholeNowInRange) {
  struct Case {
    std::string body;
    // This goes only into the digest; the row with 200 shows that a correctly signed answer for
    // another status is not a clock answer.
    std::uint16_t signed_status;
    std::optional<std::uint64_t> now;
  };
  // The time must be a whole number from 1 to 999999999999999, which is 15 digits; one more is
  // refused. The JSON type counts and not just the value, so 1.0 and a quoted number fail, and
  // clock must be in lower case.
  const Case cases[] = {
      {R"({"error":"clock","now":1800000000000})", 401, 1'800'000'000'000ULL},
      {R"({"error":"clock","now":1})", 401, 1},
      {R"({"error":"clock","now":999999999999999})", 401, 999'999'999'999'999ULL},
      {R"({"error":"clock","now":1000000000000000})", 401, std::nullopt},
      {R"({"error":"clock","now":0})", 401, std::nullopt},
      {R"({"error":"clock","now":-5})", 401, std::nullopt},
      {R"({"error":"clock","now":1800000000000.5})", 401, std::nullopt},
      {R"({"error":"clock","now":1.0})", 401, std::nullopt},
      {R"({"error":"clock","now":"1800000000000"})", 401, std::nullopt},
      {R"({"error":"Clock","now":1800000000000})", 401, std::nullopt},
      {R"({"now":1800000000000})", 401, std::nullopt},
      {R"({"error":"clock","now":1800000000000})", 200, std::nullopt},
      {R"(not json)", 401, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The status line is not examined: a clock answer is known by its digest.
    auto text = reply("HTTP/1.1 418 Whatever",
                      {"x-vostrel-mac: " + answer_mac(kSecret, kNonce, c.signed_status, c.body)}, c.body);
    EXPECT_EQ(read_clock_answer(kSecret, kNonce, text), c.now);
  }
}

}  // namespace
}  // namespace vostrel::sidecar
