// The built-in configuration and the package record.
#include <gtest/gtest.h>

#include <cstdio>

#include "context/app_config.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::context {
namespace {

// The values are written out as literals, so changing a shipped value means changing it here as
// well. In the policy, connect-src is the directive that lets a page reach loopback over HTTP and
// WebSocket, on any port.
TEST(AppConfiguration, HoldsTheShippedValues) {
  AppConfig c = build_app_config();
  EXPECT_EQ(c.product_name, "Vostrel");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.vostrox.shell");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src 'none'; object-src 'none'; "
            "base-uri 'self'");
  EXPECT_EQ(c.content_security_policy->size(), 203u);
  EXPECT_TRUE(c.extend_page_csp);
  EXPECT_FALSE(c.prototype_freeze);
  EXPECT_FALSE(c.ipc_isolation);
  EXPECT_TRUE(c.page_headers.empty());
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.global_page_api);
  EXPECT_EQ(c.frontend_dir, "../ui");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(c.macos_private_api);
  EXPECT_FALSE(c.linux_app_id);
}

// The size check together with the lookup shows that the updater is the only plugin with settings.
TEST(AppConfiguration, UpdaterSettingsHaveExactlyEndpointsAndPubkey) {
  AppConfig c = build_app_config();
  ASSERT_EQ(c.plugin_settings.size(), 1u);
  const common::Json& updater = c.plugin_settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  // The vectors are compared in order, so the keys must also come out of items() in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  // The names in double braces stay in the configuration as plain text; only the host is put in
  // when the address is built.
  EXPECT_EQ(endpoint, "https://" + std::string(update_host()) + "/updates/{{target}}/{{arch}}/{{current_version}}");
  const std::string key = updater["pubkey"];
  // 152 base64 characters are 38 groups of four, so they decode to at most 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key, update_pubkey());
}

TEST(AppConfiguration, PubkeyIsATwoLineMinisignKeyFile) {
  // Decoded by the system's base64: a comment line, then the key line (base64 of 42 bytes).
  std::string decoded;
  // Single quotes are enough for the shell here, because the base64 alphabet contains no quote
  // character.
  ASSERT_EQ(vostrel::test::run_shell("printf '%s' '" + std::string(update_pubkey()) + "' | base64 -d", &decoded), 0);
  ASSERT_TRUE(decoded.starts_with("untrusted comment: "));
  auto nl = decoded.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string key_line = decoded.substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // With the final newline gone, the size check below also rules out a third line, which would
  // make the rest longer than one key.
  key_line.pop_back();
  // 42 bytes are 14 groups of three, and each becomes four characters: 56, with no padding.
  EXPECT_EQ(key_line.size(), 56u);
  // The letters "Ed" are the bytes 45 64, whose first two groups of six bits are 17 and 22, which
  // base64 writes as R and W.
  EXPECT_TRUE(key_line.starts_with("RW"));  // the Ed25519 algorithm bytes
}

// The version is held here as numbers and in the configuration as the text "0.1.0", so a new
// version has to change both. The display name and the package name differ.
TEST(PackageRecord, CarriesTheProgramIdentity) {
  PackageInfo p = build_package_info();
  EXPECT_EQ(p.name, "Vostrel");
  EXPECT_EQ(p.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Vostrel desktop shell: tray, setup-wizard host, sidecar supervision");
  EXPECT_EQ(p.package_name, "vostrel-shell");
}

// A number may not start with a zero, in the core (01.1.0) or as a numeric pre-release part
// (1.1.0-01), yet 0.3.7 passes because each of its parts is a plain number. The twenty nines
// exceed the range of 64 bits and must be refused, not wrapped.
TEST(PackageRecord, VersionTexts) {
  const struct {
    std::string text;
    bool ok;
    SemanticVersion version;
  } cases[] = {
      {"0.1.0", true, {0, 1, 0, "", ""}},
      {"1.2.3-beta.1+build.5", true, {1, 2, 3, "beta.1", "build.5"}},
      {"10.20.30+meta-data", true, {10, 20, 30, "", "meta-data"}},
      {"1.0.0-0.3.7", true, {1, 0, 0, "0.3.7", ""}},
      {"01.1.0", false, {}},
      {"1.1", false, {}},
      {"1.1.0.0", false, {}},
      {"1.1.0-", false, {}},
      {"1.1.0-01", false, {}},
      {"1.1.0+", false, {}},
      {"1.1.0-a..b", false, {}},
      {"v1.1.0", false, {}},
      {"", false, {}},
      {"1.2.x", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The version is compared only when parsing succeeded and was meant to; text wrongly accepted
    // has already been reported by the check above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace vostrel::context
