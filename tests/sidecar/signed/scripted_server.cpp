/*
 * Answers real TCP connections on the loopback address with scripted replies, one connection at a
 * time, on a thread of its own. The constructor binds, listens and starts run, which hands each
 * connection to serve_one to read a request, record it and send what the callback returns. The
 * recorded requests are shared with the test's thread under a mutex, and a condition variable
 * wakes waiters. Each poll also watches a stop pipe, so the destructor can end a wait before it
 * joins the thread.
 */
#include "sidecar/signed/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vostrel::test {
namespace {

int bind_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one, and getsockname then tells which.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ScriptedServer::ScriptedServer(std::function<ScriptedReply(const std::string&, int)> reply) : reply_(std::move(reply)) {
  listen_fd_ = bind_loopback(&port_);
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("listen");
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  char b = 1;
  (void)!::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

void ScriptedServer::run() {
  for (int index = 0;; ++index) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd, index);
    ::close(fd);
  }
}

void ScriptedServer::serve_one(int fd, int index) {
  std::string request;
  char buf[4096];
  // The full length is unknown until the head has ended. With 100 bytes before the empty line and
  // a Content-Length of 2, it becomes 106.
  std::size_t want = std::string::npos;
  while (want == std::string::npos || request.size() < want) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    auto end = request.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      std::string length = header_value(request, "Content-Length");
      want = end + 4 + (length.empty() ? 0 : std::stoul(length));
    }
  }
  {
    // The request is recorded before the reply goes out, so a client that has its answer will find
    // its request in the list.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  arrived_.notify_all();
  ScriptedReply reply = reply_(request, index);
  std::string_view out = reply.bytes;
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a client that has already closed into an error return; otherwise SIGPIPE
    // would end the test program.
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!reply.hold_open) return;
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || p[1].revents) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

std::string header_value(const std::string& request, const std::string& name) {
  // The leading line break makes the name match only at the start of a header line, with its case
  // exactly as given.
  std::string key = "\r\n" + name + ": ";
  auto at = request.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = bind_loopback(&port);
  ::close(fd);
  // The socket never listened and is now closed.
  return port;
}

}  // namespace vostrel::test
