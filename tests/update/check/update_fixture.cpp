/*
 * Builds the surroundings an update check needs: a test CA, a TLS server, a signing key and
 * packages to serve. SetUp creates them in order, since the server needs the CA and the URLs need
 * the server's port. A test then writes a package, signs it, wraps the signature in a manifest and
 * hands both to the server as routes. Keys and signatures come from the minisign command, so that
 * program must be installed. For requests that hang, a helper moves the fake clock while the
 * request runs on another thread.
 */
#include "update/check/update_fixture.hpp"

#include <sodium.h>

#include <cstdio>
#include <future>
#include <thread>

namespace vostrel::update::checkfx {

std::string b64(std::string_view bytes) {
  // The length macro counts the closing NUL: 3 bytes give 5, cut to 4 below, and empty input gives
  // 1, cut to 0.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void run_while_advancing(common::FakeClock& clock, std::chrono::nanoseconds step, std::function<void()> started,
                         std::function<void()> body) {
  std::promise<void> done;
  auto ended = done.get_future();
  // The body runs on a bare thread, so an exception that leaves it ends the whole test program.
  // Callers have to catch inside the body.
  std::thread worker([&] {
    body();
    done.set_value();
  });
  started();
  // The clock moves at least once, and then again after each 200 ms of real time in which the body
  // has not ended. That pause gives the body time to notice a move.
  do {
    clock.advance(step);
  } while (ended.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready);
  worker.join();
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

MinisignKey::MinisignKey(const common::Path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  // The key has no password and standard input is empty, so the command cannot stop at a prompt.
  // Paths stand in single quotes and must not contain one themselves.
  std::string cmd = "minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() +
                    "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string MinisignKey::pubkey_b64() const {
  auto text = common::read_file(dir_ / "key.pub");
  EXPECT_TRUE(text);
  return b64(text ? *text : "");
}

std::string MinisignKey::sign_b64(const common::Path& file, bool legacy) const {
  common::Path sig = file;
  // The two kinds of signature get different file names, so signing one package both ways does not
  // overwrite the first.
  sig += legacy ? ".legacy.minisig" : ".minisig";
  std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                    "' -m '" + file.string() + "' -x '" + sig.string() + "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto text = common::read_file(sig);
  EXPECT_TRUE(text);
  return b64(text ? *text : "");
}

void UpdateServerTest::SetUp() {
  std::filesystem::create_directories(dir_ / "ca");
  std::filesystem::create_directories(dir_ / "server");
  www_ = dir_ / "www";
  app_data_ = dir_ / "app-data";
  std::filesystem::create_directories(www_);
  std::filesystem::create_directories(app_data_);
  auto ca = test::make_test_ca(dir_ / "ca", {kUpdateHost});
  ASSERT_TRUE(ca) << ca.error();
  ca_ = *ca;
  auto server = test::UpdateServer::start(dir_ / "server", ca_);
  ASSERT_TRUE(server) << server.error();
  server_ = std::move(*server);
  key_ = std::make_unique<MinisignKey>(dir_ / "key");
  // Picked once the server already holds its own port, so the two differ.
  refused_port_ = test::pick_free_port();
}

std::string UpdateServerTest::refused_url(const std::string& path) const {
  return std::string("https://") + kUpdateHost + ":" + std::to_string(refused_port_) + path;
}

std::string UpdateServerTest::url(const std::string& path) const {
  return std::string("https://") + kUpdateHost + ":" + std::to_string(server_->port()) + path;
}

UpdateNetwork UpdateServerTest::network(common::Clock* clock) const {
  UpdateNetwork net;
  net.ca_file = ca_.ca_cert;
  // curl matches these entries by host and port, so each port needs its own. With the second one,
  // a refused URL fails at the connection and not at the name lookup.
  net.resolve = {std::string(kUpdateHost) + ":" + std::to_string(server_->port()) + ":127.0.0.1",
                 std::string(kUpdateHost) + ":" + std::to_string(refused_port_) + ":127.0.0.1"};
  net.clock = clock;
  return net;
}

common::Path UpdateServerTest::make_package(const std::string& name, std::size_t size, char seed) const {
  std::string bytes(size, '\0');
  // The bytes follow from seed and position, so equal arguments give equal files and another seed
  // changes the content. With 'p' (112), byte 1 is 112 + 131 % 97 = 146.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 131) % 97);
  common::Path path = www_ / name;
  EXPECT_TRUE(common::write_file(path, bytes));
  return path;
}

common::Json UpdateServerTest::manifest(const std::string& version, const std::string& path,
                                        const std::string& signature) const {
  return common::Json{{"version", version}, {"url", url(path)}, {"signature", signature}};
}

// Versions and endpoints are unwrapped without a check, so callers must pass ones that parse.
updater::Updater UpdateServerTest::make_updater(const std::vector<std::string>& endpoints,
                                                const std::string& current_version,
                                                const std::string& pubkey_b64) const {
  updater::UpdaterOptions options;
  options.app_name = "vostrel-shell";
  options.current_version = *common::parse_semver(current_version);
  for (const auto& e : endpoints) options.settings.endpoints.push_back(*common::parse_url(e));
  options.settings.pubkey = pubkey_b64;
  options.timeout = std::chrono::seconds(15);
  options.client_step = [](updater::HttpClientBuilder b) {
    return updater::restrict_update_client(false, std::move(b));
  };
  auto updater = updater::build_updater(options);
  EXPECT_TRUE(updater);
  return *updater;
}

}  // namespace vostrel::update::checkfx
