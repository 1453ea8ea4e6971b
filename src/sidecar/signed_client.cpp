/*
 * Sends signed HTTP requests to a loopback port and accepts a reply only when its digest fits the
 * nonce just sent. The send functions pass run_exchange a callback that formats the request;
 * run_exchange makes the nonce and timestamp, opens a connection, writes, reads to the end and
 * judges the reply. A signed clock answer leads to one more try with a corrected timestamp, and a
 * verified answer refreshes the shared status, if one was given, before its phase is returned.
 * post_until_settled repeats such exchanges with pauses between them.
 */
#include "sidecar/signed_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "common/utf8.hpp"
#include "platform/loopback_socket.hpp"
#include "sidecar/setup_labels.hpp"

namespace vostrel::sidecar {
namespace {

using common::Json;
using common::UniqueFd;

constexpr std::string_view kStatusLine11 = "HTTP/1.1 200 OK";
constexpr std::string_view kStatusLine10 = "HTTP/1.0 200 OK";
constexpr std::string_view kMacHeaderName = "x-vostrel-mac";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kPlainPostBody = "{}";
constexpr int kConnectLimitMs = 2'000;
constexpr int kWriteLimitSeconds = 5;
constexpr std::size_t kReadPiece = 4'096;
constexpr Millis kSettleAttemptLimit{5'000};
// The upper bound for a server clock in milliseconds; read_clock_answer refuses a larger one.
constexpr std::uint64_t kLargestServerClock = 999'999'999'999'999ULL;

// An empty part still takes up its line: "a", "" and "b" give "a\n\nb". A request without a
// content type therefore keeps the later parts in their places.
std::string join_lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out.push_back('\n');
    out.append(part);
    first = false;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The members are views into the reply, so the reply text must outlive them.
struct SplitReply {
  std::string_view status_line;
  std::string_view header_lines;  // everything between the status line and the empty line
  std::string_view body;
};

// The first empty line ends the head, and the body is everything that arrived after it; no length
// header is consulted. "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" gives the header lines "A: b" and the
// body "{}". A reply without an empty line gives none.
std::optional<SplitReply> split_reply(std::string_view reply) {
  auto sep = reply.find(kHeadEnd);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view head = reply.substr(0, sep);
  SplitReply out;
  out.body = reply.substr(sep + kHeadEnd.size());
  auto eol = head.find(kCrLf);
  if (eol == std::string_view::npos) {
    out.status_line = head;
  } else {
    out.status_line = head.substr(0, eol);
    out.header_lines = head.substr(eol + kCrLf.size());
  }
  return out;
}

// Only the first digest header counts: a second one cannot rescue a wrong first one.
bool first_mac_header_matches(std::string_view header_lines, std::string_view expected) {
  while (true) {
    auto eol = header_lines.find(kCrLf);
    // On the last line eol is npos, which makes substr take all that is left, so that line is
    // examined before the loop gives up.
    std::string_view line = header_lines.substr(0, eol);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && is_mac_header_name(trim(line.substr(0, colon)))) {
      return common::constant_time_equal(trim(line.substr(colon + 1)), expected);
    }
    if (eol == std::string_view::npos) return false;
    header_lines.remove_prefix(eol + kCrLf.size());
  }
}

std::string body_digest(std::string_view body) { return common::sha256_hex(body); }

using platform::set_socket_time_limit;

// A connection made within the limit on the system clock, then in blocking mode.
UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd =
      platform::connect_loopback_within(port, std::chrono::milliseconds(kConnectLimitMs), common::system_clock());
  if (!fd) return {};
  // The socket must block for the send and receive time limits to work: a non-blocking one would
  // fail at once with EAGAIN instead of waiting.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE, and a send that runs into the socket's time limit ends
    // the write as failed.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, a read fails or times out, the deadline passes, or more than the
// cap has arrived.
std::string read_reply(int fd, common::MonoTime deadline, const common::Clock& clock) {
  std::string reply;
  char piece[kReadPiece];
  while (true) {
    auto now = clock.monotonic_now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // The receive limit is set anew from the time left before each read, so a peer that sends byte
    // by byte cannot stretch the deadline. The floor of 1 ms matters because a zero SO_RCVTIMEO
    // means no limit: 0.4 microseconds left would be cut to 0 and the read could block for good.
    set_socket_time_limit(fd, SO_RCVTIMEO, std::max(left, std::chrono::microseconds(1'000)));
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error, a timeout and a normal close all return what has arrived so far; the digest check
    // later decides whether it is a full answer.
    if (n <= 0) break;
    reply.append(piece, static_cast<std::size_t>(n));
    // Stopping only above the cap lets the caller tell a reply of exactly the cap, which is still
    // accepted, from one that is too long.
    if (reply.size() > kSetupAnswerCap) break;
  }
  return reply;
}

template <typename BuildRequest>
SetupServiceOutcome run_exchange(std::uint16_t port, std::string_view key, Millis limit, const ExchangeEnv& env,
                                 BuildRequest build_request) {
  common::Clock& clock = *env.clock;
  // One deadline covers the reading of both tries; the second does not get a fresh limit.
  const auto deadline = clock.monotonic_now() + limit;
  int sent = 0;
  __int128 clock_offset = 0;
  while (true) {
    // A second clock answer comes back here with sent at 2 and ends as rejected, so two clocks
    // that never agree cannot loop.
    if (sent >= 2) return SetupServiceOutcome::rejected();
    // Each try has its own nonce of 16 random bytes, 32 hex digits, so an answer to the first
    // request does not verify for the second.
    const std::string nonce = common::to_hex_lower(common::random_bytes(16));
    const auto since_epoch = clock.wall_now().time_since_epoch();
    // A wall clock set before 1970 ends the exchange before anything is sent.
    if (since_epoch.count() < 0) return SetupServiceOutcome::no_answer();
    const __int128 local_millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    UniqueFd fd = connect_loopback(port);
    if (!fd) return SetupServiceOutcome::no_answer();
    set_socket_time_limit(fd.get(), SO_SNDTIMEO, std::chrono::seconds(kWriteLimitSeconds));
    const std::string request = build_request(nonce, timestamp_text(local_millis, clock_offset));
    if (!write_all(fd.get(), request)) return SetupServiceOutcome::no_answer();
    ++sent;
    const std::string reply = read_reply(fd.get(), deadline, clock);
    // The connection is closed before the reply is judged, so a second try starts with none open.
    fd = UniqueFd();

    // Silence and a bad reply are kept apart: no bytes at all is no_answer, while bytes that
    // cannot be verified are rejected.
    if (reply.empty()) return SetupServiceOutcome::no_answer();
    // Whatever came past the cap was never read, so the answer cannot be the one that was signed.
    if (reply.size() > kSetupAnswerCap || !common::is_valid_utf8(reply)) return SetupServiceOutcome::rejected();
    // This must come before read_verified_answer, which expects a digest made for status 200 and
    // would turn a clock answer into a rejection.
    if (auto server_now = read_clock_answer(key, nonce, reply)) {
      // With local time 1,000,000 and server time 1,000,500 the offset is 500; a second try at
      // local time 1,000,020 is then stamped 1,000,520.
      clock_offset = static_cast<__int128>(*server_now) - local_millis;
      continue;
    }
    auto phase = read_verified_answer(key, nonce, reply);
    // A correctly signed answer without a text "step" has no phase, so it too is rejected and
    // leaves the shared status as it was.
    if (!phase) return SetupServiceOutcome::rejected();
    // Split and parsed again because read_verified_answer hands back only the phase, while the
    // refresh needs the whole body.
    auto split = split_reply(reply);
    auto body = common::read_json_strict(split ? split->body : std::string_view{});
    if (env.status) refresh_setup_service_status(body ? *body : Json(), *env.status);
    return SetupServiceOutcome::of_phase(std::move(*phase));
  }
}

}  // namespace

std::string outcome_text(const SetupServiceOutcome& outcome) {
  switch (outcome.kind) {
    case SetupServiceOutcome::Kind::phase: return outcome.phase;
    case SetupServiceOutcome::Kind::no_answer: return "no_answer";
    case SetupServiceOutcome::Kind::rejected: return "rejected";
  }
  return "rejected";
}

// The largest 128-bit value has 39 digits, so the buffer of 40 holds it. Digits come out lowest
// first, 120 as 0, 2, 1, and are then reversed; the do loop makes zero come out as "0".
std::string format_decimal_u128(unsigned __int128 value) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return out;
}

// A sum below zero is clamped, so 5 with an offset of -8 gives "0" and the cast never sees a
// negative value.
std::string timestamp_text(__int128 unix_millis, __int128 offset_millis) {
  __int128 sum = unix_millis + offset_millis;
  return format_decimal_u128(sum < 0 ? 0 : static_cast<unsigned __int128>(sum));
}

bool is_mac_header_name(std::string_view name) { return common::equals_ignore_ascii_case(name, kMacHeaderName); }

std::string request_mac(std::string_view key, std::string_view nonce, std::string_view timestamp,
                        std::string_view method, std::string_view path, std::string_view content_type,
                        std::string_view body) {
  const std::string digest = body_digest(body);
  // The order of the parts is part of the protocol. The body enters as its SHA-256 digest, and a
  // request without a body uses the digest of the empty text.
  return common::hmac_sha256_hex(key,
                                 join_lines({request_label, nonce, timestamp, method, path, content_type, digest}));
}

// Here the body itself is digested, not its hash. Since the status code is part of the text, a
// body signed for 401 cannot pass as an answer with 200.
std::string answer_mac(std::string_view key, std::string_view nonce, std::uint16_t status_code, std::string_view body) {
  const std::string status = std::to_string(status_code);
  return common::hmac_sha256_hex(key, join_lines({answer_label, nonce, status, body}));
}

// Keyed with the quick-unlock key instead of the wizard secret, and tied by the nonce to a single
// request.
std::string os_auth_proof(std::string_view quick_unlock_key, std::string_view nonce) {
  return common::hmac_sha256_hex(quick_unlock_key, join_lines({quick_unlock_label, nonce}));
}

namespace {

std::string format_request(std::uint16_t port, std::string_view wizard_secret, std::string_view nonce,
                           std::string_view timestamp, std::string_view method, std::string_view path,
                           std::optional<std::string> os_proof, std::optional<std::string_view> body) {
  // The presence of a body decides the content type, both here in the digest and in the headers
  // below, so the two cannot differ. A body that is present but empty still gets both content
  // headers.
  const std::string_view content_type = body ? kJsonContentType : std::string_view{};
  const std::string mac =
      request_mac(wizard_secret, nonce, timestamp, method, path, content_type, body.value_or(std::string_view{}));
  std::string text;
  text.reserve(512 + (body ? body->size() : 0));
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  text.append("Origin: ").append(common::kOwnOrigin).append("\r\n");
  text.append("x-vostrel-nonce: ").append(nonce).append("\r\n");
  text.append("x-vostrel-ts: ").append(timestamp).append("\r\n");
  text.append("x-vostrel-mac: ").append(mac).append("\r\n");
  if (os_proof) text.append("x-vostrel-os-auth: ").append(*os_proof).append("\r\n");
  if (body) {
    text.append("Content-Type: ").append(kJsonContentType).append("\r\n");
    text.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  // read_reply waits for the peer to close and does not look at a length, so asking for the close
  // is what ends a reply before the deadline.
  text.append("Connection: close\r\n\r\n");
  if (body) text.append(*body);
  return text;
}

}  // namespace

std::string format_signed_request(std::uint16_t port, std::string_view wizard_secret, std::string_view nonce,
                                  std::string_view timestamp, std::string_view method, std::string_view path) {
  std::optional<std::string_view> body;
  // The method is compared exactly; one other than "POST" goes out without a body or content
  // headers.
  if (method == "POST") body = kPlainPostBody;
  return format_request(port, wizard_secret, nonce, timestamp, method, path, std::nullopt, body);
}

std::string format_signed_post_with_os_proof(std::uint16_t port, std::string_view wizard_secret,
                                             std::string_view quick_unlock_key, std::string_view nonce,
                                             std::string_view timestamp, std::string_view path, std::string_view body) {
  // The proof and the request digest use the same nonce, which the server gets in x-vostrel-nonce.
  return format_request(port, wizard_secret, nonce, timestamp, "POST", path, os_auth_proof(quick_unlock_key, nonce),
                        body);
}

std::optional<std::string> read_verified_answer(std::string_view key, std::string_view nonce, std::string_view reply) {
  auto split = split_reply(reply);
  if (!split) return std::nullopt;
  if (split->status_line != kStatusLine11 && split->status_line != kStatusLine10) return std::nullopt;
  // The digest is checked before the body is parsed, so the JSON reader sees only text signed with
  // the key for this nonce.
  if (!first_mac_header_matches(split->header_lines, answer_mac(key, nonce, 200, split->body))) return std::nullopt;
  auto body = common::read_json_strict(split->body);
  if (!body) return std::nullopt;
  return answer_phase(*body);
}

std::optional<std::uint64_t> read_clock_answer(std::string_view key, std::string_view nonce, std::string_view reply) {
  auto split = split_reply(reply);
  if (!split) return std::nullopt;
  // The status line is not compared here; the 401 inside the digest tells a clock answer from an
  // ordinary one.
  if (!first_mac_header_matches(split->header_lines, answer_mac(key, nonce, 401, split->body))) return std::nullopt;
  auto body = common::read_json_strict(split->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto error = body->find("error");
  auto now = body->find("now");
  if (error == body->end() || !error->is_string() || error->get_ref<const std::string&>() != "clock") {
    return std::nullopt;
  }
  // Only an integer counts: 5.0 or "5" is refused, and so is 0 by the range check below.
  if (now == body->end() || !now->is_number_integer()) return std::nullopt;
  if (now->is_number_unsigned()) {
    auto value = now->get<std::uint64_t>();
    if (value >= 1 && value <= kLargestServerClock) return value;
    return std::nullopt;
  }
  // For an integer held as signed, the lower bound is tested before the cast, so a negative number
  // cannot wrap into a huge valid-looking one.
  auto value = now->get<std::int64_t>();
  if (value >= 1 && static_cast<std::uint64_t>(value) <= kLargestServerClock) return static_cast<std::uint64_t>(value);
  return std::nullopt;
}

SetupServiceOutcome send_signed_request(std::uint16_t port, std::string_view wizard_secret, std::string_view method,
                                        std::string_view path, Millis limit, const ExchangeEnv& env) {
  // The callback holds references to the arguments; that works because run_exchange calls it only
  // before returning.
  return run_exchange(port, wizard_secret, limit, env, [&](std::string_view nonce, std::string_view timestamp) {
    return format_signed_request(port, wizard_secret, nonce, timestamp, method, path);
  });
}

SetupServiceOutcome send_signed_post_with_os_proof(std::uint16_t port, std::string_view wizard_secret,
                                                   std::string_view quick_unlock_key, std::string_view path,
                                                   std::string_view body, Millis limit, const ExchangeEnv& env) {
  // The callback runs for each try, so after a clock answer the OS proof is made again for the new
  // nonce.
  return run_exchange(port, wizard_secret, limit, env, [&](std::string_view nonce, std::string_view timestamp) {
    return format_signed_post_with_os_proof(port, wizard_secret, quick_unlock_key, nonce, timestamp, path, body);
  });
}

// Settled means a verified phase other than "done", so "locked" ends the loop; "done", no answer
// and a rejection are tried again. With max_attempts 3 there are at most three exchanges and two
// pauses, and 0 still makes one exchange because the count is tested afterwards.
SettleOutcome post_until_settled(std::uint16_t port, std::string_view wizard_secret, std::string_view path,
                                 Millis pause, std::uint32_t max_attempts, const ExchangeEnv& env) {
  SettleOutcome result;
  while (true) {
    ++result.attempts;
    auto outcome = send_signed_request(port, wizard_secret, "POST", path, kSettleAttemptLimit, env);
    if (outcome.is_phase() && outcome.phase != "done") {
      result.settled = true;
      return result;
    }
    if (result.attempts >= max_attempts) return result;
    env.clock->sleep_for(pause);
  }
}

}  // namespace vostrel::sidecar
