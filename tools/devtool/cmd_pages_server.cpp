#include "cmd_pages_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/ascii.hpp"
#include "common/io.hpp"
#include "common/own_origin.hpp"
#include "common/worker_set.hpp"
#include "context/page_server.hpp"
#include "platform/loopback_socket.hpp"

namespace vostrel::devtool {
namespace {

constexpr std::size_t kMaxHead = 65536;

using common::equals_ignore_ascii_case;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string plain_answer(int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

// Half-closes, then reads what the client still sends, so that closing with unread input does
// not reset the connection before the client has read the answer.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void serve_connection(const PageServerOptions& options, std::uint16_t port, int fd) {
  common::UniqueFd socket(fd);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) {
      std::string answer = plain_answer(431, "request head too large");
      (void)common::write_all_fd(fd, answer);
      finish(fd);
      return;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string answer = answer_page_request(options, port, head);
  (void)common::write_all_fd(fd, answer);
  finish(fd);
}

// Answers 503 on the accepting thread and closes: for a connection no worker can take.
void refuse_busy(int fd) {
  common::UniqueFd socket(fd);
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  (void)common::write_all_fd(fd, plain_answer(503, "busy, try again"));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

std::string answer_page_request(const PageServerOptions& options, std::uint16_t port, const std::string& head) {
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string::npos) return plain_answer(400, "bad request line");
  std::string_view line(head.data(), line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return plain_answer(400, "bad request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return plain_answer(400, "bad request line");
  if (target.empty() || target.front() != '/') return plain_answer(400, "bad request target");

  std::string_view host;
  int host_fields = 0;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view field(head.data() + pos, end - pos);
    std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && equals_ignore_ascii_case(trim(field.substr(0, colon)), "host")) {
      host = trim(field.substr(colon + 1));
      ++host_fields;
    }
    pos = end + 2;
  }
  // Two Host fields leave it open which name the request meant: a proxy may have vetted the other.
  if (host_fields > 1) return plain_answer(400, "more than one Host field");
  // Only the names this server stands for: a page reached under another name (DNS rebinding)
  // gets nothing.
  const std::string suffix = ":" + std::to_string(port);
  const std::string allowed[] = {std::string(common::kDevPagesHost) + suffix, "127.0.0.1" + suffix,
                                 "localhost" + suffix};
  bool host_ok = false;
  for (const auto& name : allowed) host_ok = host_ok || equals_ignore_ascii_case(host, name);
  if (!host_ok) return plain_answer(400, "unknown host");
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return plain_answer(405, "only GET and HEAD");

  context::PageResponse page =
      context::serve_page_request(options.store, options.config, target, "http://" + std::string(host));
  std::string out = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
  for (const auto& [name, value] : page.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += page.body;
  return out;
}

int run_page_server(const PageServerOptions& options) {
  // A browser that drops a connection mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "vostrel-devtool: socket: %s\n", std::strerror(errno));
    return 1;
  }
  common::UniqueFd listener(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = platform::loopback_address(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "vostrel-devtool: cannot listen on 127.0.0.1:%u: %s\n", options.port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::printf("serving http://%s:%u/\n", std::string(common::kDevPagesHost).c_str(), port);
  std::fflush(stdout);
  // One descriptor kept in reserve: out of descriptors, it is given up for a moment so that the
  // waiting connection can be taken, told 503 and closed, rather than left in the queue where
  // every accept fails at once again (a busy loop).
  common::UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The connections' threads: each start joins those that have ended; the server's end joins all.
  common::WorkerSet connections;
  int pause_ms = 0;
  while (true) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EMFILE && err != ENFILE) {
        std::fprintf(stderr, "vostrel-devtool: accept: %s\n", std::strerror(err));
        return 1;
      }
      if (spare) {
        spare = common::UniqueFd();
        int turned_away = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (turned_away >= 0) refuse_busy(turned_away);
        spare = common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (turned_away >= 0) continue;
      }
      // No reserve to give up (another thread took it): wait for a connection to end, longer
      // each time, up to a second; the queue keeps the waiting connections meanwhile.
      pause_ms = pause_ms == 0 ? 10 : std::min(pause_ms * 2, 1000);
      pollfd none{.fd = -1, .events = 0, .revents = 0};
      (void)::poll(&none, 1, pause_ms);
      continue;
    }
    pause_ms = 0;
    // Browsers open several connections at once; each gets its own short-lived thread. When no
    // thread can start, the connection is told 503 here and the server goes on.
    auto started = connections.start(
        "page-connection", [&options, port, client](std::stop_token) { serve_connection(options, port, client); });
    if (!started) refuse_busy(client);
  }
}

}  // namespace vostrel::devtool
