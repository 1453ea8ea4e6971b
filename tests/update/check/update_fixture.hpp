// Shared pieces of the update-check tests: minisign keys made by the real minisign, the TLS test
// server under a public-looking host name that curl's resolve list points at 127.0.0.1 (the URL
// rules refuse IP hosts and private suffixes), and updaters built the way the shell builds them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/semver.hpp"
#include "support/provisioning_tls.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "update/update_http.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update::checkfx {

inline constexpr const char* kUpdateHost = "updates.vostrel-shell.net";

// A minisign key pair made with "minisign -G -W" in its own folder.
class MinisignKey {
 public:
  explicit MinisignKey(const common::Path& dir);
  // Base64 of the public-key file's text, as the updater settings carry it.
  std::string pubkey_b64() const;
  // Signs the file ("-S", or "-S -l" for a legacy signature); base64 of the signature file's text,
  // as a release manifest carries it.
  std::string sign_b64(const common::Path& file, bool legacy = false) const;

 private:
  common::Path dir_;
};

std::string b64(std::string_view bytes);

// Runs the body on a thread and moves the clock on by `step` until the body has ended. The last
// bytes before a stall may reach the client just after a move, which starts its wait again; the
// next move then passes the limit.
void run_while_advancing(common::FakeClock& clock, std::chrono::nanoseconds step, std::function<void()> started,
                         std::function<void()> body);
// The text of a command's standard output (for sha256sum).
std::string command_output(const std::string& command);

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string url(const std::string& path) const;
  // The same host on a port where nothing listens.
  std::string refused_url(const std::string& path) const;
  UpdateNetwork network(common::Clock* clock = nullptr) const;
  // Writes a package of `size` bytes into the server's folder and gives its path.
  common::Path make_package(const std::string& name, std::size_t size, char seed = 'p') const;
  // A manifest in the single-location form for the package at `path`.
  common::Json manifest(const std::string& version, const std::string& path, const std::string& signature) const;
  // The updater of the shell's own check for these endpoints, key and running version.
  updater::Updater make_updater(const std::vector<std::string>& endpoints, const std::string& current_version,
                                const std::string& pubkey_b64) const;

  test::TempDir dir_;
  test::TestCa ca_;
  std::unique_ptr<test::UpdateServer> server_;
  std::unique_ptr<MinisignKey> key_;
  common::Path www_;
  common::Path app_data_;
  std::uint16_t refused_port_ = 0;
};

}  // namespace vostrel::update::checkfx
