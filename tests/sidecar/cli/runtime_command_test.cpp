// The runtime's command line run against the stand-in: interpreter choice, arguments, working
// folder and the cleaned environment as the child really sees it; and the health check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "sidecar/runtime_command.hpp"
#include "support/runtime_stand_in.hpp"

namespace vostrel::sidecar {
namespace {

using test::ScopedEnv;
using test::StandIn;

// The command is only built here, not run. The module and the root come first and the caller's
// words are appended after them, so "status" is read by the supervisor and not by the interpreter.
TEST(RuntimeCommand, HeadArgumentsFolderAndStreams) {
  StandIn runtime;
  auto command = runtime_cli_command(runtime.paths(), {"status", "--json"});
  EXPECT_EQ(command.program, (runtime.root() / "runtime" / "python" / "bin" / "python3").string());
  EXPECT_TRUE(command.program.ends_with("runtime/python/bin/python3"));
  EXPECT_EQ(command.args, (std::vector<std::string>{"-m", "apps.shell.supervisor", "--root", runtime.root().string(),
                                                    "status", "--json"}));
  ASSERT_TRUE(command.working_dir);
  EXPECT_EQ(*command.working_dir, runtime.root());
  // All three streams are Null in the built command, yet later tests read the output of the same
  // command, so run_with_timeout has to arrange the capture itself.
  EXPECT_EQ(command.stdin_mode, platform::Stdio::Null);
  EXPECT_EQ(command.stdout_mode, platform::Stdio::Null);
  EXPECT_EQ(command.stderr_mode, platform::Stdio::Null);
}

// Which interpreter, and which of the optional variables, for each layout of the product root.
TEST(RuntimeCommand, InterpreterChoiceByLayout) {
  struct Case {
    const char* name;
    bool python;
    bool bundle;
    bool node;
    bool expect_runtime_python;  // else the bare "python"
  };
  // Either file is enough to choose the runtime's own interpreter; only when both are gone does
  // the program become the bare "python". The Node column has no part in that choice.
  const Case cases[] = {
      {"interpreter and marker", true, true, true, true},
      {"marker without interpreter", false, true, true, true},
      {"interpreter without marker", true, false, true, true},
      {"neither", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    if (!c.python) runtime.remove("runtime/python/bin/python3");
    if (!c.bundle) runtime.remove("bundle.json");
    if (!c.node) runtime.remove("runtime/node/bin/node");
    auto command = runtime_cli_command(runtime.paths(), {"stop"});
    EXPECT_EQ(command.program,
              c.expect_runtime_python ? runtime_python_path(runtime.root()).string() : std::string("python"));
    // The variable follows the interpreter file alone, unlike the program above. With the marker
    // but no interpreter, the program is still the runtime's path while VOSTREL_PYTHON is left
    // out.
    EXPECT_EQ(platform::env_get(command.env, "VOSTREL_PYTHON"),
              c.python ? std::optional(runtime_python_path(runtime.root()).string()) : std::nullopt);
    // Only the marker decides about this one, with or without an interpreter.
    EXPECT_EQ(platform::env_get(command.env, "VOSTREL_DATA_DIR"),
              c.bundle ? std::optional(runtime.data_dir().string()) : std::nullopt);
    EXPECT_EQ(platform::env_get(command.env, "VOSTREL_NODE"),
              c.node ? std::optional(runtime_node_path(runtime.root()).string()) : std::nullopt);
    // This variable and the process id are set in all four layouts. The path lies under the data
    // folder even when the marker, and with it VOSTREL_DATA_DIR, is missing.
    EXPECT_EQ(platform::env_get(command.env, "VOSTREL_VOICE_ENABLED_FILE"),
              (runtime.data_dir() / "voice.enabled").string());
    EXPECT_EQ(platform::env_get(command.env, "VOSTREL_SHELL_PID"), std::to_string(::getpid()));
  }
}

TEST(RuntimeCommand, MarkerWithoutInterpreterFailsToStartAndNeverFallsBack) {
  StandIn runtime;
  runtime.remove("runtime/python/bin/python3");
  // A "python" on the search path that would answer; it must not be used.
  test::TempDir bin;
  // The mode matters: without the execute bit the search would pass this file over, and the test
  // would prove nothing.
  ASSERT_TRUE(common::write_file(bin / "python", "#!/bin/sh\necho fallback\n", 0755));
  // Put in front of the old search path, so that a lookup by name would find this program before
  // the system's.
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  // The outcome is not_started and not failed, because the command names a path where no file is,
  // so no child ever ran.
  EXPECT_EQ(run_with_timeout(runtime_cli_command(runtime.paths(), {"status", "--json"}), std::chrono::seconds(20)),
            std::unexpected(platform::RunFailure::not_started));
  EXPECT_TRUE(runtime.events("command").empty());
}

TEST(RuntimeCommand, NeitherFileUsesPythonFromTheSearchPath) {
  StandIn runtime;
  runtime.remove("runtime/python/bin/python3");
  // Both files have to go, since either one alone keeps the command on the runtime's own path.
  runtime.remove("bundle.json");
  test::TempDir bin;
  // The wrapper passes its arguments on unchanged to a real interpreter, so the same command line
  // works through the name "python".
  ASSERT_TRUE(common::write_file(bin / "python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto out = run_with_timeout(runtime_cli_command(runtime.paths(), {"status", "--json"}), std::chrono::seconds(20));
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"services\""), std::string::npos);
}

// Inherited variables as the child sees them: removed, kept or overridden.
TEST(RuntimeCommand, ChildEnvironmentRemovesAndKeeps) {
  StandIn runtime;
  struct Var {
    const char* name;
    const char* value;
    bool kept;
  };
  // The names in mixed or lower case show that matching ignores case. The kept rows at the end are
  // near misses: NODEX and LDFLAGS lack the underscore of NODE_ and LD_. NODE_EXTRA_CA_CERTS is an
  // exception by its exact name, so the same name with _X added is removed.
  const Var vars[] = {
      {"PythonPath", "/tmp/evil", false},
      {"PYTHON", "x", false},
      {"PYTHONHOME", "/nonexistent", false},  // would break the runtime's interpreter if it leaked
      {"PYTHONSTARTUP", "/tmp/evil.py", false},
      {"NODE_OPTIONS", "--require /tmp/evil.js", false},
      {"node_path", "/tmp/evil", false},
      {"NODE_EXTRA_CA_CERTS_X", "x", false},
      {"LD_PRELOAD", "", false},
      {"ld_library_path", "/tmp/evil", false},
      {"DYLD_INSERT_LIBRARIES", "x", false},
      {"OPENSSL_CONF", "/tmp/evil.cnf", false},
      {"COR_PROFILER", "x", false},
      {"CORECLR_X", "x", false},
      {"NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt", true},
      {"LDFLAGS", "-L/x", true},
      {"OPENSSL", "x", true},
      {"CORE_X", "x", true},
      {"NODEX", "x", true},
  };
  // The vector keeps the variables set until the test ends, which is past the run of the child
  // that has to inherit them.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& v : vars) set.push_back(std::make_unique<ScopedEnv>(v.name, v.value));
  // These two stay out of the table because the child does get such variables, but with the
  // command's values: the inherited 0 becomes 1, and the lower-case host name gives way to the
  // upper-case one.
  set.push_back(std::make_unique<ScopedEnv>("PYTHONDONTWRITEBYTECODE", "0"));
  set.push_back(std::make_unique<ScopedEnv>("vostrel_gateway_host", "10.0.0.1"));

  ASSERT_TRUE(run_with_timeout(runtime_cli_command(runtime.paths(), {"status", "--json"}), std::chrono::seconds(20)));
  // The checks below read what the child recorded about itself, not command.env, so they also
  // cover the way from the command to the process.
  auto commands = runtime.events("command");
  ASSERT_EQ(commands.size(), 1u);
  const auto& env = commands[0]["env"];
  for (const auto& v : vars) {
    SCOPED_TRACE(v.name);
    // JSON keys are compared by exact case, so each name is looked up in the spelling in which it
    // was set.
    EXPECT_EQ(env.contains(v.name), v.kept);
    if (v.kept) {
      EXPECT_EQ(env[v.name], v.value);
    }
  }
  EXPECT_TRUE(env.contains("PATH"));
  // With value() a missing variable reads as an empty string, so it fails the comparison instead
  // of throwing.
  EXPECT_EQ(env.value("PYTHONDONTWRITEBYTECODE", ""), "1");
  EXPECT_EQ(env.value("PYTHONNOUSERSITE", ""), "1");
  // One variable whatever its spelling, with our value.
  EXPECT_EQ(env.value("VOSTREL_GATEWAY_HOST", ""), "127.0.0.1");
  EXPECT_FALSE(env.contains("vostrel_gateway_host"));
  EXPECT_EQ(env.value("VOSTREL_DATA_DIR", ""), runtime.data_dir().string());
  EXPECT_EQ(env.value("VOSTREL_VOICE_ENABLED_FILE", ""), (runtime.data_dir() / "voice.enabled").string());
  EXPECT_EQ(env.value("VOSTREL_SHELL_PID", ""), std::to_string(::getpid()));
  EXPECT_EQ(env.value("VOSTREL_PYTHON", ""), runtime_python_path(runtime.root()).string());
  EXPECT_EQ(env.value("VOSTREL_NODE", ""), runtime_node_path(runtime.root()).string());
  EXPECT_EQ(commands[0]["cwd"], runtime.root().string());
  // The child's list begins at --root, because the interpreter has already used up -m and the
  // module name.
  EXPECT_EQ(commands[0]["argv"], nlohmann::json({"--root", runtime.root().string(), "status", "--json"}));
}

TEST(RuntimeCommand, OutcomesOfTheStandInsCommands) {
  struct Case {
    const char* name;
    nlohmann::json behaviour;
    std::expected<std::string, platform::RunFailure> expected;
  };
  // Output that is too long or not UTF-8 has its own outcome, apart from the one for a bad exit
  // code. Empty output is neither of them: with exit code 0 it is a success with an empty string.
  const auto refused = std::unexpected(platform::RunFailure::output_refused);
  const Case cases[] = {
      {"printed and ended well", {{"stdout", "{\"services\":{}}"}}, "{\"services\":{}}"},
      {"printed, exit code 1",
       {{"stdout", "{\"services\":{}}"}, {"exit", 1}},
       std::unexpected(platform::RunFailure::failed)},
      {"bytes that are not UTF-8", {{"stdout_hex", "c328ff"}}, refused},
      {"nothing printed", {{"stdout", ""}}, std::string()},
      {"over the output cap", {{"stdout_bytes", platform::kRunOutputCap + 1}}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    runtime.script({{"status --json", c.behaviour}});
    EXPECT_EQ(run_with_timeout(runtime_cli_command(runtime.paths(), {"status", "--json"}), std::chrono::seconds(20)),
              c.expected);
  }
}

TEST(RuntimeHealthCheck, StepsAndTheirFailures) {
  struct Case {
    const char* name;
    nlohmann::json commands;
    const char* removed;
    bool ok;
    // Lists the programs that really started, in order. The check stops at the first failing step,
    // so status with exit code 2 leaves only the supervisor, and a missing Node program leaves no
    // entry of its own.
    std::vector<std::string> programs_run;
  };
  const Case cases[] = {
      {"all three answer", nlohmann::json::object(), nullptr, true, {"supervisor", "node", "llama-server"}},
      {"status fails", {{"status --json", {{"exit", 2}}}}, nullptr, false, {"supervisor"}},
      {"no Node program", nlohmann::json::object(), "runtime/node/bin/node", false, {"supervisor"}},
      {"Node fails", {{"node --version", {{"exit", 1}}}}, nullptr, false, {"supervisor", "node"}},
      {"model server prints no text",
       {{"llama-server --version", {{"stdout_hex", "ff"}}}},
       nullptr,
       false,
       {"supervisor", "node", "llama-server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    runtime.script(c.commands);
    if (c.removed) runtime.remove(c.removed);
    auto result = runtime_health_check(runtime.root(), runtime.data_dir());
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().kind, common::IoErrorKind::Other);
      // The message is the same whichever step failed; the list of programs below is what tells
      // the rows apart.
      EXPECT_EQ(result.error().message, "runtime health check failed");
    }
    std::vector<std::string> programs;
    for (const auto& entry : runtime.events("command")) programs.push_back(entry["program"]);
    EXPECT_EQ(programs, c.programs_run);
  }
}

// A hanging step fails the check at its 60 s limit (on the fake clock) and stops it there.
TEST(RuntimeHealthCheck, HangingStepFailsAtItsLimit) {
  StandIn runtime;
  runtime.script({{"node --version", {{"hang", true}}}});
  // The limit is measured on this clock, so the test does not have to wait out the real time.
  common::FakeClock clock;
  const auto begin = clock.monotonic_now();
  auto result = runtime_health_check_timed(runtime.root(), runtime.data_dir(), clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "runtime health check failed");
  EXPECT_GE(clock.monotonic_now() - begin, kHealthCheckLimit);
  std::vector<std::string> programs;
  for (const auto& entry : runtime.events("command")) programs.push_back(entry["program"]);
  // The hanging program is in the list because it did start; the model server is not, because the
  // check ended with the step before it.
  EXPECT_EQ(programs, (std::vector<std::string>{"supervisor", "node"}));
}

// Activation takes the health check as a function of the runtime folder and the data folder.
TEST(RuntimeHealthCheck, FitsActivationsHealthCheckSlot) {
  std::function<common::IoResult<void>(const common::Path&, const common::Path&)> slot = runtime_health_check;
  StandIn runtime;
  // The assignment above stops compiling if the signature changes; this call shows that a complete
  // runtime also passes through the slot.
  EXPECT_TRUE(slot(runtime.root(), runtime.data_dir()));
}

TEST(RuntimeHealthCheck, VersionProbesRunScrubbedWithoutOurVariables) {
  StandIn runtime;
  // An empty value still counts as set, so its absence in the child proves the removal, while
  // nothing gets preloaded into the programs that run here.
  ScopedEnv preload("LD_PRELOAD", "");
  ScopedEnv extra("NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(runtime_health_check(runtime.root(), runtime.data_dir()));
  for (const auto& entry : runtime.events("command")) {
    // The supervisor step is passed over because its command does carry the VOSTREL variables,
    // which must be absent from the two version probes.
    if (entry["program"] == "supervisor") continue;
    SCOPED_TRACE(entry["program"].get<std::string>());
    EXPECT_EQ(entry["argv"], nlohmann::json({"--version"}));
    EXPECT_EQ(entry["cwd"], runtime.root().string());
    EXPECT_FALSE(entry["env"].contains("LD_PRELOAD"));
    // The scrubbing makes the same exception for the probes as for the supervisor's command: the
    // extra certificates stay.
    EXPECT_TRUE(entry["env"].contains("NODE_EXTRA_CA_CERTS"));
    EXPECT_FALSE(entry["env"].contains("VOSTREL_SHELL_PID"));
    EXPECT_FALSE(entry["env"].contains("VOSTREL_GATEWAY_HOST"));
  }
}

}  // namespace
}  // namespace vostrel::sidecar
