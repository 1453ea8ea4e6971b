// The update-check test server (tests/support/update_server.py): TLS on a free 127.0.0.1 port,
// each path answered as the routes say (status, body, declared length, a stall), every request
// logged. The server tells on its output when it starts and when it stalls, so tests wait for
// those lines instead of for time to pass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "support/provisioning_tls.hpp"

namespace vostrel::test {

class UpdateServer {
 public:
  static std::expected<std::unique_ptr<UpdateServer>, std::string> start(const common::Path& work, const TestCa& ca);
  ~UpdateServer();
  std::uint16_t port() const { return port_; }
  // Replaces the routes: an object from path to {status, body | body_file, content_length,
  // stall_after, pieces}.
  void set_routes(const common::Json& routes) const;
  // The requests so far, each {"path", "headers"} (header names in lower case).
  std::vector<common::Json> requests() const;
  // Blocks until the server says it stalled on the path; false when it ended first.
  bool wait_for_stall(const std::string& path);
  // Blocks until the server says it sent a piece of the path's body and waits; false when it
  // ended first.
  bool wait_for_piece(const std::string& path);
  // Lets the server send the next piece.
  void send_next_piece() const;

 private:
  UpdateServer() = default;
  std::string read_line();
  bool wait_for_line(const std::string& wanted);
  common::Path routes_;
  common::Path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;  // the server's standard input
};

}  // namespace vostrel::test
