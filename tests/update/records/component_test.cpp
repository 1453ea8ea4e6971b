// The updater component: default options, the set-up step's state, options made from it, the
// updater build with its failures, and the client restrictions of the shell's own check.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/panic.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update::updater {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so work only in void
// functions. When the settings are refused the test is marked failed and goes on with a default
// Config.
Config config_from(const char* json) {
  auto value = common::read_json_strict(json);
  EXPECT_TRUE(value);
  auto config = updater_config_from_json(*value);
  // error() may be read only when there is no value, hence the condition inside the message.
  EXPECT_TRUE(config) << (config ? "" : config.error());
  return config ? *config : Config{};
}

// A host complete enough for set-up and for making options. Its state is still empty, so a test
// must call updater_setup before it asks for options, or expect a panic.
UpdaterHost host_for_tests() {
  UpdaterHost host;
  host.package_name = "vostrel-shell";
  host.package_version = *common::parse_semver("0.1.0");
  // An optional list. MissingStateOrEnvironmentPanics resets it to stand for a host that does not
  // know its arguments.
  host.environment_args = std::vector<OsString>{"/opt/vostrel/vostrel-shell", "--flag"};
  host.current_exe = [] { return std::expected<std::filesystem::path, std::string>("/opt/vostrel/vostrel-shell"); };
  return host;
}

// With no overrides, set-up must store the settings as they were read and add nothing of its own.
TEST(UpdaterComponent, DefaultOptionsKeepTheRecordAsRead) {
  UpdaterPluginOptions options = updater_builder_new();
  EXPECT_TRUE(options.extra_headers.empty());
  EXPECT_TRUE(options.installer_args.empty());
  EXPECT_FALSE(options.pubkey_override);
  EXPECT_FALSE(options.target_override);
  EXPECT_FALSE(options.default_comparator);
  EXPECT_STREQ(kUpdaterPluginName, "updater");

  UpdaterHost host = host_for_tests();
  Config config =
      config_from(R"({"pubkey":"KEY","endpoints":["https://updates.example.net/u/{{target}}"],"windows":{}})");
  updater_setup(host, options, config);
  // The state is empty until set-up has run, so it is checked before it is read.
  auto state = host.state->get();
  ASSERT_TRUE(state);
  // Comparing the written JSON covers all the fields that config_to_json writes in one check,
  // including the {{target}} placeholder, which must come through unfilled.
  EXPECT_EQ(common::write_json_compact(config_to_json(state->settings)),
            common::write_json_compact(config_to_json(config)));
  EXPECT_TRUE(state->extra_headers.empty());
  EXPECT_FALSE(state->target_override);
  EXPECT_FALSE(state->default_comparator);
}

// Sets an override for the key, the arguments, the headers and the target, then follows them from
// the stored state into the options made from it.
TEST(UpdaterComponent, SetupAppliesOverridesAndKeepsTheFirstState) {
  UpdaterPluginOptions options;
  options.pubkey_override = "OTHER";
  options.installer_args = {"/extra"};
  options.extra_headers = {{"x-channel", "beta"}};
  options.target_override = "windows-x86_64";
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> args;  // expected installerArgs; empty with no windows section
    bool windows;
  };
  // The extra argument goes after the configured one, giving "/S" then "/extra". Without a windows
  // section there is no list to extend: set-up does not create the section, and "/extra" is
  // dropped from the options too.
  const Case cases[] = {
      {"with windows section", R"({"pubkey":"KEY","windows":{"installerArgs":["/S"]}})", {"/S", "/extra"}, true},
      {"without windows section", R"({"pubkey":"KEY"})", {}, false},
  };
  for (const auto& c : cases) {
    // A new host for each case, because the first state stored in a host stays and the second case
    // would otherwise see the first one's settings.
    UpdaterHost host = host_for_tests();
    updater_setup(host, options, config_from(c.json));
    auto state = host.state->get();
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->settings.pubkey, "OTHER") << c.name;
    EXPECT_EQ(state->settings.windows.has_value(), c.windows) << c.name;
    // The section is read only where the case expects one; without it there is nothing behind the
    // optional.
    if (c.windows) {
      EXPECT_EQ(state->settings.windows->installerArgs, c.args) << c.name;
    }
    EXPECT_EQ(state->target_override, "windows-x86_64");

    UpdaterOptions made = updater_options_from_state(host);
    EXPECT_EQ(made.installer_args, c.args) << c.name;
    EXPECT_EQ(made.headers, options.extra_headers);
    EXPECT_EQ(made.target, "windows-x86_64");

    // A second set-up leaves the stored state alone.
    updater_setup(host, updater_builder_new(), config_from(R"({"pubkey":"THIRD"})"));
    // A replaced state would show "THIRD" here, and set-up with default options would have left
    // that key as it was.
    EXPECT_EQ(host.state->get()->settings.pubkey, "OTHER") << c.name;
  }
}

// Shows where the fields come from: name, version and arguments from the host, the rest left empty
// for the caller to fill in.
TEST(UpdaterComponent, OptionsFromState) {
  UpdaterHost host = host_for_tests();
  int cleanups = 0;
  // Counts calls to show that before_exit leads to the host's clean-up. The lambda refers to the
  // local counter, so it must not be called after this test returns.
  host.cleanup_before_exit = [&] { ++cleanups; };
  updater_setup(host, updater_builder_new(),
                config_from(R"({"pubkey":"KEY","endpoints":["https://u.example.net/a"]})"));
  UpdaterOptions options = updater_options_from_state(host);
  EXPECT_EQ(options.app_name, "vostrel-shell");
  EXPECT_EQ(common::semver_to_string(options.current_version), "0.1.0");
  EXPECT_EQ(options.executable_args, (std::vector<OsString>{"/opt/vostrel/vostrel-shell", "--flag"}));
  EXPECT_TRUE(options.installer_args.empty());
  EXPECT_FALSE(options.target);
  EXPECT_FALSE(options.executable_path);
  EXPECT_FALSE(options.endpoints_override);
  EXPECT_FALSE(options.timeout);
  EXPECT_FALSE(options.proxy);
  EXPECT_FALSE(options.no_proxy);
  EXPECT_FALSE(options.client_step);
  // Calling an empty std::function throws, so this stops the test first.
  ASSERT_TRUE(options.before_exit);
  options.before_exit();
  // Exactly one call, made by the line above. Making the options must not run the clean-up by
  // itself, or the count would be 2.
  EXPECT_EQ(cleanups, 1);

  set_updater_headers(options, {{"a", "1"}});
  // The second call replaces the whole map and does not add to it: "a" is gone and only "b"
  // remains.
  set_updater_headers(options, {{"b", "2"}});
  EXPECT_EQ(options.headers, (HeaderMap{{"b", "2"}}));
  auto proxy = common::parse_url("http://proxy.example.net:3128/");
  ASSERT_TRUE(proxy);
  set_updater_proxy(options, *proxy);
  EXPECT_EQ(options.proxy->href, proxy->href);
}

// Two separate causes of the same panic: a host that was not set up, and one that was set up but
// has no arguments.
TEST(UpdaterComponent, MissingStateOrEnvironmentPanics) {
  UpdaterHost no_state = host_for_tests();
  EXPECT_THROW(updater_options_from_state(no_state), common::Panic);
  UpdaterHost no_env = host_for_tests();
  no_env.environment_args.reset();
  // Set-up does not mind the missing arguments. The panic comes only when options are made, so it
  // is this later call that needs them.
  updater_setup(no_env, updater_builder_new(), config_from(R"({"pubkey":"KEY"})"));
  EXPECT_THROW(updater_options_from_state(no_env), common::Panic);
}

TEST(UpdaterComponent, BuildUpdater) {
  using Exe = std::expected<std::filesystem::path, std::string>;
  // Makes a lookup that gives back a fixed path. It keeps only the pointer, which is fine for
  // string literals, as they last for the whole program.
  auto exe_at = [](const char* path) { return [path] { return Exe(path); }; };
  auto endpoint = common::parse_url("https://u.example.net/a");
  ASSERT_TRUE(endpoint);
  struct Case {
    const char* name;
    bool endpoints;
    bool override_endpoints;
    std::function<Exe()> exe;
    std::optional<std::filesystem::path> option_path;
    // No value means that the build must succeed, and extract is then compared; for a failure
    // extract is left empty and not looked at.
    std::optional<UpdaterErrorKind> error;
    const char* extract;
  };
  // The extract path is the folder of the program: "/opt/v/shell" gives "/opt/v", while plain
  // "shell" has no folder and fails. A path in the options wins over the looked-up one, but the
  // lookup must still succeed: with "/x/y" set and the lookup failing, the result is an Io error.
  const Case cases[] = {
      {"settings endpoints", true, false, exe_at("/opt/v/shell"), std::nullopt, std::nullopt, "/opt/v"},
      {"override endpoints", false, true, exe_at("/opt/v/shell"), std::nullopt, std::nullopt, "/opt/v"},
      {"no endpoints", false, false, exe_at("/opt/v/shell"), std::nullopt, UpdaterErrorKind::NoEndpoints, ""},
      {"program path unknown", true, false, [] { return Exe(std::unexpected(std::string("gone"))); },
       std::filesystem::path("/x/y"), UpdaterErrorKind::Io, ""},
      {"path without folder", true, false, exe_at("/opt/v/shell"), std::filesystem::path("shell"),
       UpdaterErrorKind::NoExtractPath, ""},
      {"options path wins", true, false, exe_at("/opt/v/shell"), std::filesystem::path("/srv/app/bin"), std::nullopt,
       "/srv/app"},
  };
  for (const auto& c : cases) {
    UpdaterOptions options;
    // With neither flag set both lists stay empty, which gives the NoEndpoints case.
    if (c.endpoints) options.settings.endpoints = {*endpoint};
    if (c.override_endpoints) options.endpoints_override = std::vector<common::Url>{*endpoint};
    options.executable_path = c.option_path;
    auto updater = build_updater(options, c.exe);
    if (c.error) {
      ASSERT_FALSE(updater) << c.name;
      EXPECT_EQ(updater.error().kind, *c.error) << c.name;
      // Only this failure passes on text from outside, the lookup's own "gone".
      if (*c.error == UpdaterErrorKind::Io) {
        EXPECT_EQ(updater_error_text(updater.error()), "gone");
      }
      // A failed build has no updater to look at, so the checks below are for the cases that
      // succeed.
      continue;
    }
    ASSERT_TRUE(updater) << c.name;
    EXPECT_EQ(updater->endpoints.size(), 1u) << c.name;
    // A fixed name, so the test expects to be built for x86-64.
    EXPECT_EQ(updater->arch, "x86_64");
    EXPECT_EQ(updater->extract_path, c.extract) << c.name;
  }
  // The real program path of this test binary.
  auto real = current_executable_path();
  ASSERT_TRUE(real) << real.error();
  EXPECT_TRUE(std::filesystem::exists(*real));
}

// The settings ask for both certificate and host name checks to be off. The shell's own updater
// must not let that reach its client, whatever the configuration says.
TEST(UpdaterComponent, ShellUpdaterRestrictsItsClient) {
  UpdaterHost host = host_for_tests();
  updater_setup(host, updater_builder_new(), config_from(R"({"pubkey":"KEY","endpoints":["https://u.example.net/a"],
                                "dangerousAcceptInvalidCerts":true,"dangerousAcceptInvalidHostnames":true})"));
  auto updater = shell_updater(host);
  ASSERT_TRUE(updater);
  // 15000 ms is 15 seconds, and the client's read timeout below is the same.
  EXPECT_EQ(updater->options.timeout, std::chrono::milliseconds(15000));
  ASSERT_TRUE(updater->options.client_step);
  // The check sets the settings' flags first; the step turns verification back on.
  HttpClientBuilder lax;
  // The settings say what to accept and the builder says what to verify, so the flag is turned
  // round: accept true gives verify false.
  lax.verify_certificates = !updater->options.settings.dangerousAcceptInvalidCerts;
  lax.verify_host_names = !updater->options.settings.dangerousAcceptInvalidHostnames;
  // Set so that the check below can show the step passes on a field it has no reason to change.
  lax.user_agent = "vostrel-shell/0.1.0";
  // Confirms that the builder really starts out lax; otherwise the checks on strict would prove
  // nothing.
  EXPECT_FALSE(lax.verify_certificates);
  HttpClientBuilder strict = updater->options.client_step(lax);
  EXPECT_TRUE(strict.verify_certificates);
  EXPECT_TRUE(strict.verify_host_names);
  EXPECT_FALSE(strict.follow_redirects);
  EXPECT_TRUE(strict.https_only);
  EXPECT_EQ(strict.read_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(strict.user_agent, "vostrel-shell/0.1.0");
  // The first argument decides whether https is demanded: with true it is not. The step above
  // demanded it, and its settings did not allow an insecure transport.
  EXPECT_FALSE(restrict_update_client(true, lax).https_only);

  UpdaterHost empty = host_for_tests();
  updater_setup(empty, updater_builder_new(), config_from(R"({"pubkey":"KEY"})"));
  EXPECT_FALSE(shell_updater(empty)) << "no endpoints: nothing to check with";
}

}  // namespace
}  // namespace vostrel::update::updater
