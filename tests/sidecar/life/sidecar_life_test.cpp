// The sidecar's life with the runtime stand-in as a real child: the first start and its secrets,
// the restart of an ended sidecar, and the quit sequence with its stop commands and log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/event_log.hpp"
#include "platform/process.hpp"
#include "platform/process_alive.hpp"
#include "platform/shutdown.hpp"
#include "sidecar/runtime_command.hpp"
#include "sidecar/sidecar_life.hpp"
#include "sidecar/signed_client.hpp"
#include "support/event_log_lines.hpp"
#include "support/runtime_stand_in.hpp"

namespace vostrel::sidecar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::StandIn;

// Each value is one letter repeated 64 times, a different letter per secret, so a mix-up between
// them shows in a plain string comparison. The length gives the sizes checked below: 64 characters
// for the wizard secret alone, 64 + 1 + 64 = 129 with the dot and the quick-unlock key.
const std::string kWizard(64, 'a');
const std::string kQuick(64, 'b');
const std::string kUi(64, 'c');

// The event log of this test process, fixed once; each case reads the lines it added.
const common::Path& log_path() {
  // Declared before the path that lies inside it, so the directory is created first and, statics
  // being destroyed in reverse order, outlives the path. The lambda runs on the first call only;
  // later calls just return the path.
  static test::TempDir dir("vostrel-sidecar-log");
  static const common::Path path = [] {
    common::Path p = dir / "shell-events.log";
    common::set_event_log_path(p);
    return p;
  }();
  return path;
}

// The offset is a value log_size() gave before the step under test. All cases share one log, so
// without it the line counts would include what earlier cases wrote.
std::vector<std::string> log_lines_from(std::uintmax_t offset) { return test::event_log_lines(log_path(), offset); }

std::uintmax_t log_size() { return test::event_log_size(log_path()); }

// Builds a state with an empty slot and spawned still false, as before any start. An empty quick
// key is a valid input and leads to a secret line without the dot and second part.
std::unique_ptr<SidecarState> make_state(const StandIn& runtime, std::string quick = kQuick) {
  auto state = std::make_unique<SidecarState>();
  state->paths = runtime.paths();
  state->wizard_secret = kWizard;
  state->quick_unlock_key = std::move(quick);
  state->ui_secret = std::make_shared<UiSecret>(runtime.paths().data_dir, kUi);
  state->app_version = "0.1.0";
  state->spawned = std::make_shared<std::atomic<bool>>(false);
  return state;
}

// The lock is needed because the slot's child can be replaced under the same mutex. A positive
// result tells which child the slot holds, not that it is still running: an ended child keeps its
// place until a restart, a quit or a reset. An empty slot gives -1.
pid_t slot_pid(SidecarState& state) {
  std::lock_guard lock(state.sidecar.mutex);
  return state.sidecar.child ? state.sidecar.child->pid() : -1;
}

// Waits until the sidecar with this process id has its ports up.
bool wait_listening(const StandIn& runtime, pid_t pid) {
  // Up to 200 looks 50 ms apart, about 10 seconds. Matching the process id matters after a
  // restart, when the journal also holds the events of the sidecar before it.
  for (int i = 0; i < 200; ++i) {
    for (const auto& e : runtime.events("listening"))
      if (e["pid"] == pid) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// The first start, and the sidecar's process id once its ports are up; -1 when none came up.
pid_t start_serving(const StandIn& runtime, SidecarState& state) {
  start_sidecar_first(state);
  const pid_t pid = slot_pid(state);
  // The pid test comes first, so a failed start returns -1 at once instead of waiting out the
  // whole 10 seconds.
  return pid > 0 && wait_listening(runtime, pid) ? pid : -1;
}

// Waits until the slot's child has ended, without reaping it.
bool wait_child_ended(SidecarState& state) {
  int fd = -1;
  {
    // The lock covers only the reading of the descriptor. The wait below runs without it, so the
    // slot is not blocked for up to 10 seconds.
    std::lock_guard lock(state.sidecar.mutex);
    if (!state.sidecar.child) return false;
    fd = state.sidecar.child->exit_fd();
  }
  pollfd p{fd, POLLIN, 0};
  // The exit descriptor turns readable when the child ends. poll skips a negative descriptor and
  // would just sleep out the timeout, hence the test before it. The child is left unreaped so that
  // restart_sidecar_if_ended is the one to find it ended.
  return fd >= 0 && ::poll(&p, 1, 10000) == 1;
}

// Looks 200 times, 25 ms apart, so it gives up after about 5 seconds.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!platform::is_process_alive(static_cast<std::uint32_t>(pid))) return true;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return false;
}

// A new socket, connected (true) or not to the port on 127.0.0.1; the caller closes it.
bool connect_loopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// One HTTP GET on 127.0.0.1; the status line, or empty when nothing answered.
std::string http_status_line(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string line;
  if (connect_loopback(fd, port)) {
    const std::string request = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
    // Keeps what stands before the first carriage return, for example "HTTP/1.1 200 OK". With no
    // carriage return find gives npos and the text stays whole; with nothing received the line
    // stays empty, which fails the callers' comparison.
    line = line.substr(0, line.find('\r'));
  }
  ::close(fd);
  return line;
}

// Shows only that something listens on the port, without sending a request.
bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect_loopback(fd, port);
  ::close(fd);
  return ok;
}

void kill_slot_child(SidecarState& state) {
  std::lock_guard lock(state.sidecar.mutex);
  if (state.sidecar.child) {
    (void)state.sidecar.child->kill();
    (void)state.sidecar.child->wait();
    state.sidecar.child.reset();
  }
}

TEST(SidecarStart, FirstStartHandsOverItsSecretsAndServesThePorts) {
  struct Case {
    const char* name;
    std::string quick;
    std::string line;
  };
  const Case cases[] = {
      {"with the quick-unlock key", kQuick, kWizard + "." + kQuick},
      {"empty quick-unlock key", "", kWizard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    auto state = make_state(runtime, c.quick);
    start_sidecar_first(*state);
    // Both flags are set by the time the start returns. They mean different things: a failed start
    // also sets first_start_done but leaves spawned false, as
    // FailedStartLeavesTheSlotEmptyAndEveryPassTriesAgain checks.
    EXPECT_TRUE(state->sidecar.first_start_done.load());
    EXPECT_TRUE(state->spawned->load());
    const pid_t pid = slot_pid(*state);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_listening(runtime, pid));

    auto secrets = runtime.events("secret");
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets[0]["line"], c.line);
    EXPECT_EQ(secrets[0]["line"].get<std::string>().size(), c.quick.empty() ? 64u : 129u);
    EXPECT_TRUE(secrets[0]["terminated"]);
    EXPECT_EQ(secrets[0]["after"], "") << "standard input is closed after the line";

    auto commands = runtime.events("command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["argv"], nlohmann::json({"--root", runtime.root().string(), "run", "--wizard-secret-stdin",
                                                   "--parent-pid", std::to_string(::getpid())}));
    // value() with an empty default turns a missing variable into an ordinary failed comparison;
    // operator[] on a const object must not be used with an absent key.
    const auto& env = commands[0]["env"];
    EXPECT_EQ(env.value("VOSTREL_UI_SECRET", ""), kUi);
    EXPECT_EQ(env.value("VOSTREL_APP_VERSION", ""), "0.1.0");
    EXPECT_EQ(env.value("VOSTREL_SHELL_EXE", ""), platform::current_exe_path()->string());
    EXPECT_EQ(env.value("VOSTREL_SHELL_PID", ""), std::to_string(::getpid()));

    auto listening = runtime.events("listening");
    EXPECT_EQ(listening[0]["ports"], nlohmann::json({18090, 8787, 5173, 5174, 5175}));
    // 18090 is left out of the plain GET and only checked for accepting a connection; signed
    // requests to the setup service have a test of their own.
    for (int port : {8787, 5173, 5174, 5175}) EXPECT_EQ(http_status_line(port), "HTTP/1.1 200 OK") << port;
    EXPECT_TRUE(port_accepts(18090));

    kill_slot_child(*state);
  }
}

// The secret line reaches the setup service as its key: a request signed with the wizard secret is
// answered and believed; one signed with anything else is not.
TEST(SidecarStart, SetupServiceSignsWithTheWizardSecretFromTheLine) {
  StandIn runtime;
  auto state = make_state(runtime);
  ASSERT_GT(start_serving(runtime, *state), 0);
  SetupServiceStatus status;
  ExchangeEnv env;
  env.status = &status;
  auto ok = send_signed_request(kSetupServicePort, kWizard, "GET", "/api/gate", seconds(5), env);
  EXPECT_TRUE(ok.is_phase()) << outcome_text(ok);
  // The first wrong key has the right length but is the other secret. The second is the complete
  // line from standard input, so a service that took the whole line as its key, without cutting it
  // at the dot, would be caught here.
  for (const std::string& wrong : {kQuick, kWizard + "." + kQuick}) {
    auto refused = send_signed_request(kSetupServicePort, wrong, "GET", "/api/gate", seconds(5), env);
    EXPECT_FALSE(refused.is_phase()) << outcome_text(refused);
  }
  kill_slot_child(*state);
}

TEST(SidecarRestart, ARestartedSidecarGetsTheUiSecretCurrentThen) {
  StandIn runtime;
  auto state = make_state(runtime);
  const pid_t first = start_serving(runtime, *state);
  ASSERT_GT(first, 0);
  // The UI-secret worker had the secret renewed while the first sidecar ran.
  std::filesystem::create_directories(runtime.paths().data_dir / "secrets");
  // The running sidecar got its environment when it was started, so renewing changes nothing for
  // it; only the next start can pick up the new value.
  const auto renewed = state->ui_secret->renew();
  ASSERT_TRUE(renewed) << renewed.error().message;
  // The signal goes straight to the process, past the state, so the slot still holds the child
  // when it has ended. That is the situation a restart pass has to recognise.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // A restart pass leaves a running child alone, so calling it before the end is certain could do
  // nothing and fail the test.
  ASSERT_TRUE(wait_child_ended(*state));
  restart_sidecar_if_ended(*state);
  ASSERT_TRUE(wait_listening(runtime, slot_pid(*state)));
  auto commands = runtime.events("command");
  ASSERT_EQ(commands.size(), 2u);
  // Journal events come in the order of the starts: index 0 is the first sidecar with the old
  // secret, index 1 its successor with the renewed one.
  EXPECT_EQ(commands[0]["env"]["VOSTREL_UI_SECRET"], kUi);
  EXPECT_EQ(commands[1]["env"]["VOSTREL_UI_SECRET"], *renewed);
  kill_slot_child(*state);
}

TEST(SidecarRestart, EndedSidecarIsStartedAgainWithinOnePassWithTheSameSecrets) {
  struct Case {
    const char* name;
    bool kill_it;  // else it ends by itself
  };
  for (const Case& c : {Case{"killed", true}, Case{"ended by itself", false}}) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    if (!c.kill_it) runtime.script({{"run", {{"exit_after", 0.5}, {"exit", 3}}}});
    auto state = make_state(runtime);
    const pid_t first = start_serving(runtime, *state);
    ASSERT_GT(first, 0);
    if (c.kill_it) {
      ASSERT_EQ(::kill(first, SIGKILL), 0);
    } else {
      runtime.script(nlohmann::json::object());  // the next one keeps running
    }
    ASSERT_TRUE(wait_child_ended(*state));

    // A single call has to be enough; there is no retry loop here that could hide a pass that did
    // nothing.
    restart_sidecar_if_ended(*state);
    const pid_t second = slot_pid(*state);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(wait_listening(runtime, second));
    auto secrets = runtime.events("secret");
    // One secret event per start: the restarted sidecar is handed the line anew, and both lines
    // must be equal.
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0]["line"], secrets[1]["line"]);
    EXPECT_EQ(secrets[1]["line"], kWizard + "." + kQuick);
    auto commands = runtime.events("command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1]["env"]["VOSTREL_UI_SECRET"], kUi);
    kill_slot_child(*state);
  }
}

// A second first start replaces the kept child without killing it; the replaced child, once it
// ends, is reaped and leaves no zombie behind.
TEST(SidecarStart, ReplacedChildIsNeitherKilledNorLeftAsAZombie) {
  StandIn runtime;
  auto state = make_state(runtime);
  const pid_t first = start_serving(runtime, *state);
  ASSERT_GT(first, 0);
  // Called while the first sidecar is still serving. The second is checked by its process id
  // alone, without waiting for its ports, since the first still serves on the same fixed numbers.
  start_sidecar_first(*state);
  const pid_t second = slot_pid(*state);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(first)));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    // A zombie keeps its /proc entry until its parent has waited for it, so the entry's absence
    // proves the reaping and not merely the end. The loop allows about 5 seconds, as the reaping
    // need not be finished when the signal is sent.
    reaped = !std::filesystem::exists("/proc/" + std::to_string(first));
    if (!reaped) std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_TRUE(reaped);
  kill_slot_child(*state);
}

TEST(SidecarRestart, RunningSidecarIsLeftAlone) {
  StandIn runtime;
  auto state = make_state(runtime);
  const pid_t first = start_serving(runtime, *state);
  ASSERT_GT(first, 0);
  // Two passes, so that a fault showing only on a repeated pass is seen too. The same pid and a
  // single command event together rule out a start that was made and then dropped.
  restart_sidecar_if_ended(*state);
  restart_sidecar_if_ended(*state);
  EXPECT_EQ(slot_pid(*state), first);
  EXPECT_EQ(runtime.events("command").size(), 1u);
  kill_slot_child(*state);
}

TEST(SidecarRestart, NothingStartsBeforeTheFirstStart) {
  StandIn runtime;
  auto state = make_state(runtime);
  restart_sidecar_if_ended(*state);
  EXPECT_EQ(slot_pid(*state), -1);
  // Gives a child started by mistake time to write to the journal; looking at once could miss it.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(runtime.journal().empty());
}

TEST(SidecarRestart, FailedStartLeavesTheSlotEmptyAndEveryPassTriesAgain) {
  StandIn runtime;
  runtime.remove("runtime/python/bin/python3");  // bundle.json stays: no fallback interpreter
  auto state = make_state(runtime);
  start_sidecar_first(*state);
  // The first start counts as done although it failed. This is what allows later restart passes to
  // try, in contrast to a state whose first start was never reached.
  EXPECT_TRUE(state->sidecar.first_start_done.load());
  EXPECT_EQ(slot_pid(*state), -1);
  restart_sidecar_if_ended(*state);
  EXPECT_EQ(slot_pid(*state), -1);
  EXPECT_FALSE(state->spawned->load());

  // With the interpreter back in place the very next pass succeeds, with no reset of the state in
  // between: an empty slot is handled like an ended child.
  std::filesystem::copy_file(test::source_dir() / "tests/runtime_double/runtime/python/bin/python3",
                             runtime_python_path(runtime.root()));
  restart_sidecar_if_ended(*state);
  const pid_t pid = slot_pid(*state);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(state->spawned->load());
  EXPECT_TRUE(wait_listening(runtime, pid));
  kill_slot_child(*state);
}

// "quit: ARGS OUTCOME in N ms", read back into its parts.
struct StopLine {
  std::string args;
  std::string outcome;
  long ms = -1;
};

// An empty string is refused, and so is a sign, so std::stol in read_stop_line only receives plain
// digits.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<StopLine> read_stop_line(const std::string& line) {
  const std::string head = "quit: ";
  if (!line.starts_with(head) || !line.ends_with(" ms")) return std::nullopt;
  // The last " in " is taken, so arguments that contained the same word would not cut the line
  // early.
  auto in = line.rfind(" in ");
  if (in == std::string::npos) return std::nullopt;
  // The 3 is the length of " ms". In "quit: stop done in 12 ms", 24 characters long, " in " starts
  // at 15, so the number starts at 19 and has 24 - 3 - 19 = 2 characters: "12". The middle is then
  // "stop done".
  std::string number = line.substr(in + 4, line.size() - 3 - (in + 4));
  if (!all_digits(number)) return std::nullopt;
  std::string middle = line.substr(head.size(), in - head.size());
  for (const std::string outcome : {"done", "failed or timed out"}) {
    // The outcome is matched from the end because the arguments have spaces too: "stop done" loses
    // 4 + 1 characters and leaves "stop". The line "quit: finished in 12 ms" has the middle
    // "finished", matches neither outcome and gives nullopt, so it cannot pass for a stop line.
    if (middle.ends_with(" " + outcome))
      return StopLine{middle.substr(0, middle.size() - outcome.size() - 1), outcome, std::stol(number)};
  }
  return std::nullopt;
}

// The head has 18 characters, so "quit: finished in 25 ms" with 23 leaves 23 - 3 - 18 = 2 digits.
// If the number is missing and head and tail share one space, the length wraps round, substr
// returns "ms" and the digit check refuses it.
bool is_finished_line(const std::string& line) {
  const std::string head = "quit: finished in ";
  return line.starts_with(head) && line.ends_with(" ms") &&
         all_digits(line.substr(head.size(), line.size() - 3 - head.size()));
}

TEST(QuitSequence, LogLinesAndStopCommands) {
  struct Case {
    const char* name;
    bool first_start;
    bool shutting_down;
    nlohmann::json commands;
    std::vector<std::string> stops;     // the supervisor's stop commands, in order
    // Must be as long as stops, since both are read with the same index.
    std::vector<std::string> outcomes;  // per stop line
  };
  const Case cases[] = {
      {"both stops succeed",
       true,
       false,
       nlohmann::json::object(),
       {"stop --service voice-wake", "stop"},
       {"done", "done"}},
      {"both stops fail",
       true,
       false,
       {{"stop", {{"exit", 1}}}},
       {"stop --service voice-wake", "stop"},
       {"failed or timed out", "failed or timed out"}},
      {"only the voice-wake stop fails",
       true,
       false,
       {{"stop --service voice-wake", {{"stdout_hex", "ff"}}}},
       {"stop --service voice-wake", "stop"},
       {"failed or timed out", "done"}},
      {"first start never reached", false, false, nlohmann::json::object(), {}, {}},
      {"system shutting down", true, true, nlohmann::json::object(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn runtime;
    // A script entry for "stop" applies to both stop commands, while one for "stop --service
    // voice-wake" touches that command alone, as the expected outcomes of the second and third
    // cases show.
    runtime.script(c.commands);
    auto state = make_state(runtime);
    pid_t sidecar = -1;
    if (c.first_start) {
      sidecar = start_serving(runtime, *state);
      ASSERT_GT(sidecar, 0);
    }
    // The note is process-wide, so it is set just before the quit and taken back right after. Left
    // on, it would suppress the stop commands in the cases that follow.
    platform::note_system_shutting_down(c.shutting_down);
    const std::uintmax_t offset = log_size();
    stop_sidecar_for_quit(*state);
    platform::note_system_shutting_down(false);

    auto lines = log_lines_from(offset);
    // The opening and closing lines are written in each case, even when no stop command runs: 2
    // lines without stops, 2 + 2 = 4 with both.
    ASSERT_EQ(lines.size(), 2 + c.stops.size());
    EXPECT_EQ(lines.front(), "quit: windows hidden, stopping");
    EXPECT_TRUE(is_finished_line(lines.back())) << lines.back();
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      auto stop = read_stop_line(lines[1 + i]);
      ASSERT_TRUE(stop) << lines[1 + i];
      EXPECT_EQ(stop->args, c.stops[i]);
      EXPECT_EQ(stop->outcome, c.outcomes[i]);
    }
    // Other supervisor commands are filtered out; the comparison then checks both the set of stops
    // and their order, voice-wake before the general stop.
    std::vector<std::string> stops;
    for (const auto& command : runtime.supervisor_commands())
      if (command.starts_with("stop")) stops.push_back(command);
    EXPECT_EQ(stops, c.stops);

    // The sidecar was killed before the stop commands ran, and nothing starts after the quit.
    if (sidecar > 0) {
      EXPECT_FALSE(platform::is_process_alive(static_cast<std::uint32_t>(sidecar)));
    }
    // Once quitting is set, neither the first start nor a restart pass may fill the slot again.
    // This also holds when the system is shutting down or no first start was reached.
    EXPECT_TRUE(state->sidecar.quitting);
    start_sidecar_first(*state);
    restart_sidecar_if_ended(*state);
    EXPECT_EQ(slot_pid(*state), -1);
  }
}

TEST(QuitSequence, StopCommandPastItsLimitIsKilledAndLoggedAtItsLimit) {
  StandIn runtime;
  runtime.script({{"stop --service voice-wake", {{"hang", true}}}});
  auto state = make_state(runtime);
  // Without this flag the quit would skip the stop commands, as in the "first start never reached"
  // case, and there would be nothing to time out.
  state->sidecar.first_start_done = true;  // reached, though this start failed
  common::FakeClock clock;
  const std::uintmax_t offset = log_size();
  auto begin = std::chrono::steady_clock::now();
  stop_sidecar_for_quit(*state, clock);
  // The hanging command's 10 s limit ran on the fake clock, not on the wall.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(10));

  auto lines = log_lines_from(offset);
  ASSERT_EQ(lines.size(), 4u);
  auto voice = read_stop_line(lines[1]);
  ASSERT_TRUE(voice) << lines[1];
  EXPECT_EQ(voice->args, "stop --service voice-wake");
  EXPECT_EQ(voice->outcome, "failed or timed out");
  // The logged time comes from the fake clock: at least the full limit of 10000 ms, with 100 ms of
  // leeway for the steps in which the wait notices it.
  EXPECT_GE(voice->ms, 10000);
  EXPECT_LE(voice->ms, 10100);
  auto stop = read_stop_line(lines[2]);
  ASSERT_TRUE(stop) << lines[2];
  // A voice-wake stop that ran into its limit does not keep the general stop from running and
  // succeeding.
  EXPECT_EQ(stop->args, "stop");
  EXPECT_EQ(stop->outcome, "done");
  EXPECT_LT(stop->ms, 40000);
  EXPECT_TRUE(is_finished_line(lines[3])) << lines[3];
  // The hanging stop command was killed: its process is gone.
  for (const auto& e : runtime.events("command")) EXPECT_TRUE(wait_gone(e["pid"].get<pid_t>())) << e["argv"].dump();
}

TEST(QuitSequence, QuitDuringTheLifeOfTheShellRunsAgainWithoutAChild) {
  StandIn runtime;
  auto state = make_state(runtime);
  ASSERT_GT(start_serving(runtime, *state), 0);
  stop_sidecar_for_quit(*state);
  const std::uintmax_t offset = log_size();
  // The first quit emptied the slot but left first_start_done set, so the second has no child to
  // kill and still runs both stops: 2 + 2 = 4 lines. The single secret event shows that no sidecar
  // was started in between.
  stop_sidecar_for_quit(*state);
  auto lines = log_lines_from(offset);
  EXPECT_EQ(lines.size(), 4u) << "the stop commands run again after an earlier quit";
  EXPECT_EQ(runtime.events("secret").size(), 1u);
}

}  // namespace
}  // namespace vostrel::sidecar

// The log path is fixed before any test runs, so the events of the very first case already land in
// the temporary log.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  (void)vostrel::sidecar::log_path();
  return RUN_ALL_TESTS();
}
