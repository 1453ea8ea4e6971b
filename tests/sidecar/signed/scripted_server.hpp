// A loopback server on an ephemeral port whose answers a test writes byte by byte, for the
// answer shapes the stand-in service never produces on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vostrel::test {

struct ScriptedReply {
  std::string bytes;       // sent as they are, then the connection is closed
  bool hold_open = false;  // after the bytes, keep the connection until the client leaves
};

class ScriptedServer {
 public:
  // reply(request, index) answers the index-th connection (0-based) given its whole request.
  explicit ScriptedServer(std::function<ScriptedReply(const std::string&, int)> reply);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // For a client that leaves before the server has read its request: true once n have arrived.
  bool wait_for_requests(std::size_t n) const;

 private:
  void run();
  void serve_one(int fd, int index);

  std::function<ScriptedReply(const std::string&, int)> reply_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The value of one header of a request text ("" when absent); names compared as written.
std::string header_value(const std::string& request, const std::string& name);
// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t closed_port();

}  // namespace vostrel::test
