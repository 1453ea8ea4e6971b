// Test peers for the download tests: a test CA made with openssl, nginx serving a folder over TLS
// on a free 127.0.0.1 port, and the python fault server. Each stops its process on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/io.hpp"

namespace vostrel::test {

// The host name the test certificates are made for; tests point it at 127.0.0.1.
inline constexpr const char* kTestDownloadHost = "downloads.vostrel.test";

struct TestCa {
  common::Path ca_cert;      // PEM of the CA
  common::Path server_cert;  // PEM of the server certificate, signed by the CA
  common::Path server_key;   // its key
};

// Makes a CA and a server certificate whose subject alternative names are `dns_names` (and
// 127.0.0.1) inside `dir`, with the openssl command.
std::expected<TestCa, std::string> make_test_ca(const common::Path& dir, const std::vector<std::string>& dns_names);

// A port on 127.0.0.1 that was free a moment ago. Only for a test in a network namespace of its own
// (NETNS): outside one, another process may take it before the server meant for it does.
std::uint16_t pick_free_port();

struct NginxOptions {
  bool ignore_ranges = false;  // "max_ranges 0": answers a Range request with the whole body
  std::string limit_rate;      // e.g. "1m"; empty: no limit
};

class NginxServer {
 public:
  // Serves `docroot` over https on 127.0.0.1 with the given certificate; config, logs and pid file
  // live in `work`.
  static std::expected<std::unique_ptr<NginxServer>, std::string> start(const common::Path& work, const TestCa& ca,
                                                                        const common::Path& docroot,
                                                                        NginxOptions options = {});
  ~NginxServer();
  std::uint16_t port() const { return port_; }
  std::string url_base() const;  // "https://downloads.vostrel.test:PORT"

 private:
  NginxServer() = default;
  common::Path work_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// tests/support/provisioning_fault_server.py: serves one payload file over TLS; the first path
// segment picks a behaviour (see the script). Every request is logged as a JSON line.
class FaultServer {
 public:
  static std::expected<std::unique_ptr<FaultServer>, std::string> start(const common::Path& work, const TestCa& ca,
                                                                        const common::Path& payload);
  ~FaultServer();
  std::uint16_t port() const { return port_; }
  std::string url_base() const;
  // The request log: one JSON object per request with "path", "range" and "headers".
  std::vector<std::string> requests() const;

 private:
  FaultServer() = default;
  common::Path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vostrel::test
