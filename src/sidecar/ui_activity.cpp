/*
 * Works in two stages to find out whether the shell's loopback windows have been left alone long
 * enough. ui_activity_decision filters the worker's rounds, updates the start time kept in
 * UiOpenSince, and hands the secret and the open seconds to start_check. check_ui_idle then makes
 * one blocking HTTP request, parses the answer and calls on_idle if the limit is reached.
 * UiOpenSince is shared and guarded by its own mutex; the second stage works on the seconds it was
 * given and does not read that record again.
 */
#include "sidecar/ui_activity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <limits>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/loopback_socket.hpp"

namespace vostrel::sidecar {
namespace {

using common::UniqueFd;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kStatus11 = "HTTP/1.1 200 ";
constexpr std::string_view kStatus10 = "HTTP/1.0 200 ";

// A missing name, a negative number, a string or a float such as 5.0 gives none. The signed branch
// accepts a non-negative value that the parser happens to hold as a signed integer.
std::optional<std::uint64_t> whole_member(const common::Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

using platform::set_socket_time_limit;

UniqueFd connect_blocking_within(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // The connect waits at most the send limit.
  set_socket_time_limit(fd.get(), SO_SNDTIMEO, limit);
  const sockaddr_in address = platform::loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

}  // namespace

void reset_ui_open_since(UiOpenSince& open_since) {
  // Takes the same mutex as note_ui_open, so the next decision that finds a window open starts
  // counting from 0 again.
  std::lock_guard lock(open_since.mutex);
  open_since.since.reset();
}

std::optional<UiActivity> parse_ui_activity(std::string_view answer) {
  const auto separator = answer.find(kHeadEnd);
  // Both status prefixes are 13 bytes long, so this makes sure that the matched one lies wholly
  // before the blank line.
  if (separator == std::string_view::npos || separator < kStatus11.size()) return std::nullopt;
  if (!answer.starts_with(kStatus11) && !answer.starts_with(kStatus10)) return std::nullopt;
  const std::string_view body = answer.substr(separator + kHeadEnd.size());
  // Cutting from the first to the last brace drops text around the object, such as the size lines
  // of a body sent as one chunk. The order test covers a body like "}{".
  const auto first = body.find('{');
  const auto last = body.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  auto json = common::read_json_strict(body.substr(first, last - first + 1));
  if (!json || !json->is_object()) return std::nullopt;
  auto idle = whole_member(*json, "idle_seconds");
  if (!idle) return std::nullopt;
  auto minutes = whole_member(*json, "minutes");
  if (!minutes) return std::nullopt;
  return UiActivity{*idle, *minutes};
}

bool ui_window_open(const std::vector<WindowVisibility>& windows) {
  for (const auto& window : windows) {
    const bool shown = window.visible || window.minimized;
    if (!shown) continue;
    if (window.label == "main" || window.label == "dashboard") return true;
    if (window.label == "wizard" && window.shows_loopback_ui) return true;
  }
  return false;
}

std::optional<std::uint64_t> note_ui_open(UiOpenSince& open_since, bool open, common::MonoTime now) {
  std::lock_guard lock(open_since.mutex);
  if (!open) {
    open_since.since.reset();
    return std::nullopt;
  }
  if (!open_since.since) open_since.since = now;
  // Covers the start just stored and a clock value before it; a negative difference cast to
  // unsigned would look like a huge open time. Otherwise fractions are cut: open since 100.0 s and
  // asked at 107.9 s gives 7.
  if (now <= *open_since.since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *open_since.since).count());
}

bool ui_idle_reached(const UiActivity& activity, std::uint64_t open_seconds) {
  if (activity.minutes == 0) return false;
  // The shorter time decides, so a window just opened is not hidden for idle time from before it.
  // With idle 900, open 120 and minutes 10, 120 is compared with 600 and the answer is false.
  const std::uint64_t idle = std::min(activity.idle_seconds, open_seconds);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A limit past 64 bits is reached only by the largest idle time.
  if (activity.minutes > kMax / 60) return idle == kMax;
  return idle >= activity.minutes * 60;
}

std::string ui_activity_request(std::uint16_t port, std::string_view secret) {
  std::string text = "GET ";
  text += kUiActivityPath;
  text += " HTTP/1.1\r\nHost: ";
  text += kLoopbackAddress;
  text += ":" + std::to_string(port) + "\r\nCookie: vostrel_ui=";
  text += secret;
  // fetch_ui_activity reads until the peer closes, so without "Connection: close" it could wait
  // out the read limit on a connection kept alive.
  text += "\r\nConnection: close\r\n\r\n";
  return text;
}

std::optional<UiActivity> fetch_ui_activity(std::string_view secret, std::uint16_t port) {
  UniqueFd fd = connect_blocking_within(port, kUiActivityConnectLimit);
  if (!fd) return std::nullopt;
  // These limits bound each single recv or send, not the whole exchange.
  set_socket_time_limit(fd.get(), SO_RCVTIMEO, kUiActivityReadLimit);
  set_socket_time_limit(fd.get(), SO_SNDTIMEO, kUiActivityWriteLimit);
  std::string_view request;
  const std::string text = ui_activity_request(port, secret);
  request = text;
  while (!request.empty()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char piece[4096];
  while (answer.size() < kUiActivityAnswerCap) {
    // Asking for no more than the room left keeps the answer within the cap: with 16,000 bytes
    // held, at most 384 are requested. End of stream, an error and a timeout all end the loop, and
    // what has arrived is still parsed.
    const ssize_t n = ::recv(fd.get(), piece, std::min(sizeof piece, kUiActivityAnswerCap - answer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(piece, static_cast<std::size_t>(n));
  }
  fd = UniqueFd();
  return parse_ui_activity(common::replace_invalid_utf8(answer));
}

void ui_activity_decision(const UiGateRound& round, UiOpenSince& open_since, const UiActivityHooks& hooks) {
  // A round skipped here or by the phase test below leaves open_since untouched, so the open time
  // keeps running across it.
  if (round.pass % kUiActivityEvery != 0 || !round.all_proven || round.write_failed) return;
  if (!hooks.gate_done || !hooks.gate_done()) return;
  // Without a window_states hook the list is empty, which counts as no window open and clears the
  // start time.
  const bool open = ui_window_open(hooks.window_states ? hooks.window_states() : std::vector<WindowVisibility>{});
  const auto open_seconds = note_ui_open(open_since, open, hooks.clock->monotonic_now());
  if (!open_seconds) return;
  if (hooks.start_check) hooks.start_check(round.secret, *open_seconds);
}

void check_ui_idle(const std::string& secret, std::uint64_t open_seconds, const std::function<void()>& on_idle,
                   std::uint16_t port) {
  // A failed fetch or an unreadable answer counts as not idle, so on_idle is not called and the
  // windows are left as they are.
  auto activity = fetch_ui_activity(secret, port);
  if (!activity || !ui_idle_reached(*activity, open_seconds)) return;
  if (on_idle) on_idle();
}

}  // namespace vostrel::sidecar
