// The microphone indicator on the headless backend: the voice status record's rules as a table,
// the badge, the tray item and the tooltip following python3 heartbeat writers (real processes,
// their pids alive or gone), the badge shown once its window exists, and the thread stepped on a
// clock that waits for the test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/mic_indicator.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/update/shell_road.hpp"
#include "shell/windows/shell_windows.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;
using test::TempDir;

// Wall time, in seconds since the epoch, that records and test clocks are measured from. Ages such
// as 0.5 s or 11 s are therefore exact offsets and do not depend on the machine's clock. It has no
// fraction, so the casts to long below lose nothing.
constexpr double kNow = 1'700'000'000.0;

// Writes beside the target and renames over it, so a reader finds either the old record or the
// whole new one. The target may be missing or a plain file.
void write(const common::Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  const common::Path tmp = path.string() + ".tmp";
  // The temporary stream closes at the end of this statement, so the bytes are out before the
  // rename.
  std::ofstream(tmp, std::ios::binary) << bytes;
  fs::rename(tmp, path);
}

// Pastes its arguments in as raw JSON, so a case can give a field the wrong type: "1" makes a
// number and "\"true\"" a string. An empty pid leaves the field out: record("true", "5", "") gives
// {"mic_open":true,"heartbeat":5}.
std::string record(std::string_view mic_open, std::string_view heartbeat, std::string_view pid) {
  std::string text = "{\"mic_open\":" + std::string(mic_open) + ",\"heartbeat\":" + std::string(heartbeat);
  if (!pid.empty()) text += ",\"pid\":" + std::string(pid);
  return text + "}";
}

// Fixed notation with three decimals keeps sub-second ages and never turns to an exponent: kNow -
// 0.5 becomes 1699999999.500.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// A process id that no process holds any more: a child that ended and was reaped.
std::uint32_t gone_pid() {
  // The child must be reaped as well as ended, because a zombie still holds its pid.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the stdio flush inherited from the test process, so the
  // child cannot print buffered test output a second time.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A python3 process that writes a voice status record holding its own pid, then holds on until
// its standard input closes.
class HeartbeatWriter {
 public:
  HeartbeatWriter(const common::Path& file, double heartbeat, bool mic_open = true) {
    // An earlier record would satisfy the wait below at once, before the new process has written
    // its own.
    fs::remove(file);
    const common::Path script = file.parent_path().parent_path() / "heartbeat_writer.py";
    // The script also writes to a side file and replaces the target, so the file's appearance
    // means the record is complete. It then blocks on standard input, which keeps its pid alive.
    std::ofstream(script) << "import json, os, sys\n"
                             "path, beat, on = sys.argv[1], float(sys.argv[2]), sys.argv[3] == '1'\n"
                             "with open(path + '.w', 'w') as f:\n"
                             "    json.dump({'mic_open': on, 'heartbeat': beat, 'pid': os.getpid()}, f)\n"
                             "os.replace(path + '.w', path)\n"
                             "sys.stdin.read()\n";
    // With exec, python3 takes the shell's place, so the process that pclose waits for is the one
    // whose pid stands in the record.
    const std::string command = "exec python3 '" + script.string() + "' '" + file.string() + "' " + number(heartbeat) +
                                " " + (mic_open ? "1" : "0");
    // Opened for writing, the pipe is the script's standard input. Nothing is ever sent; holding
    // it open is what keeps the script running.
    pipe_ = ::popen(command.c_str(), "w");
    EXPECT_TRUE(pipe_);
    // A python3 start can take long on a busy machine: the bound only matters when it never writes.
    EXPECT_TRUE(test::wait_for_file(file, std::chrono::minutes(2))) << "the writer wrote nothing";
  }
  // The writer ends and is reaped: its pid names no process from then on.
  void end() {
    // pclose closes the pipe, which ends the script's read, and then waits for the process.
    // Clearing the pointer lets the destructor run after an explicit end() without closing twice.
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
  }
  ~HeartbeatWriter() { end(); }

 private:
  FILE* pipe_ = nullptr;
};

// A started application with the shell's tray, and an indicator over the app-data folder.
struct MicFixture {
  // Declared first and so destroyed last, after the application and the tray that were given paths
  // inside it.
  TempDir root{"vostrel-mic"};
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::optional<app::App> application;
  std::optional<ShellTray> tray;
  common::FakeClock clock{common::WallTime{} + std::chrono::seconds(static_cast<long>(kNow))};

  MicFixture() {
    fs::create_directories(data());
    auto built = app::AppBuilder().build(backend);
    if (!built) {
      // A constructor cannot use the ASSERT macros, which return from a void function, so errors
      // are recorded and setup stops here.
      ADD_FAILURE() << built.error();
      return;
    }
    application = *built;
    application->start({});
    auto state = std::make_shared<ShellState>();
    state->sidecar.paths = {root / "runtime", data()};
    auto road = shell_update_road(*application, state);
    if (!road) {
      ADD_FAILURE() << road.error();
      return;
    }
    auto made = build_shell_tray(*application, make_shell_context(state).value());
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    tray = *made;
  }
  common::Path data() const { return root / "data"; }
  common::Path status_file() const { return data() / "voice.status.json"; }
  common::Path page_status_file() const { return data() / "voice.page-status.json"; }
  // Points the indicator at this fixture's files, tray item, tooltip and clock. The clock is
  // passed by address, so the fixture has to outlive the indicator; the tests declare it first.
  MicIndicatorInputs inputs() {
    return MicIndicatorInputs{.voice_status_file = status_file(),
                              .voice_page_status_file = page_status_file(),
                              .item = tray->items.mic_indicator,
                              .tooltip = tray->tooltip,
                              .clock = &clock};
  }
  // Uses the label that badge_visible() looks up. The window starts hidden, so a later "show"
  // among its operations comes from the indicator.
  void make_badge_window() {
    auto window = application->create_window({.label = std::string(kMicIndicatorLabel),
                                              .url = "about:blank",
                                              .title = "Microphone active",
                                              .visible = false});
    ASSERT_TRUE(window) << window.error();
  }
  // Goes through a floating-point duration so that fractions such as kNow - 1.5 survive.
  void set_now(double seconds) {
    clock.set_wall(common::WallTime{} +
                   std::chrono::duration_cast<common::WallTime::duration>(std::chrono::duration<double>(seconds)));
  }
  // Pumps first, because changes reach the tray as tasks posted to the loop. A missing tray or
  // item gives "?", which no test expects, so it shows as a mismatch.
  std::string item_text() {
    backend->pump();
    const auto tray = backend->tray("tray");
    if (!tray) return "?";
    for (const auto& item : tray->items)
      if (item.id == "mic-indicator") return item.text;
    return "?";
  }
  std::string tooltip() {
    backend->pump();
    return backend->tray("tray")->tooltip;
  }
  // Empty means there is no badge window at all, while false means there is one and it is hidden.
  std::optional<bool> badge_visible() {
    backend->pump();
    auto window = backend->window(std::string(kMicIndicatorLabel));
    if (!window) return std::nullopt;
    return window->visible;
  }
};

// ---------------------------------------------------------------------------------------------

TEST(MicIndicatorRecord, OpenOnlyWhenFreshOrHeldByARunningProcess) {
  const std::string alive = std::to_string(::getpid());
  const std::string gone = std::to_string(gone_pid());
  // A heartbeat up to 0.75 s old is open without a pid, while one 5 s old or 5 s ahead needs a
  // running process. Even then 10 s old passes and 11 s either way does not. The bad-pid rows use
  // a 5 s old heartbeat, so freshness cannot carry them. 4294967296 is one past the 32-bit range
  // and would become 0 if it were cut to 32 bits.
  const struct {
    const char* name;
    std::string text;
    bool open;
  } cases[] = {
      {"half a second old, no such process", record("true", number(kNow - 0.5), gone), true},
      {"just now, no pid", record("true", number(kNow), ""), true},
      {"0.75 s old, no pid", record("true", number(kNow - 0.75), ""), true},
      {"whole-number heartbeat", record("true", std::to_string(static_cast<long>(kNow)), ""), true},
      {"5 s old, running", record("true", number(kNow - 5), alive), true},
      {"5 s old, gone", record("true", number(kNow - 5), gone), false},
      {"5 s old, no pid", record("true", number(kNow - 5), ""), false},
      {"5 s ahead, running", record("true", number(kNow + 5), alive), true},
      {"just ahead, no pid", record("true", number(kNow + 0.1), ""), false},
      {"10 s old, running", record("true", number(kNow - 10), alive), true},
      {"11 s old, running", record("true", number(kNow - 11), alive), false},
      {"11 s ahead, running", record("true", number(kNow + 11), alive), false},
      {"mic_open 1", record("1", number(kNow), alive), false},
      {"mic_open \"true\"", record("\"true\"", number(kNow), alive), false},
      {"mic_open false", record("false", number(kNow), alive), false},
      {"heartbeat as text", record("true", "\"" + number(kNow) + "\"", alive), false},
      {"no heartbeat", R"({"mic_open":true,"pid":)" + alive + "}", false},
      {"pid 0", record("true", number(kNow - 5), "0"), false},
      {"negative pid", record("true", number(kNow - 5), "-1"), false},
      {"pid 2^32", record("true", number(kNow - 5), "4294967296"), false},
      {"fractional pid", record("true", number(kNow - 5), alive + ".5"), false},
      {"pid as text", record("true", number(kNow - 5), "\"" + alive + "\""), false},
      {"not JSON", "mic_open: true", false},
      {"array", "[true]", false},
      {"not UTF-8", std::string("{\"mic_open\":true,\"heartbeat\":") + number(kNow) + ",\"x\":\"\xff\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write(dir / "voice.status.json", c.text);
    // The time is an argument, so the rules are checked without a clock, a tray or an indicator.
    EXPECT_EQ(read_mic_state(dir / "voice.status.json", kNow), c.open);
  }
  TempDir dir;
  EXPECT_FALSE(read_mic_state(dir / "missing.json", kNow));
  // A folder can be found but not read as a record, and it counts as closed just like a missing
  // path.
  fs::create_directories(dir / "folder.json");
  EXPECT_FALSE(read_mic_state(dir / "folder.json", kNow));
}

// ---------------------------------------------------------------------------------------------

TEST(MicIndicatorBadge, FollowsAHeartbeatWriterThroughFreshStaleAheadAndGone) {
  MicFixture f;
  f.make_badge_window();
  MicIndicator indicator(*f.application, f.inputs());

  // Nothing reported yet: nothing changes, the item keeps the build's text.
  EXPECT_FALSE(indicator.cycle());
  EXPECT_EQ(f.item_text(), "Microphone: Off");
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));
  EXPECT_EQ(f.backend->window(std::string(kMicIndicatorLabel))->operations, std::vector<std::string>{});

  // A fresh heartbeat: open.
  HeartbeatWriter writer(f.status_file(), kNow);
  // The heartbeat is now 0.5 s old, fresh enough to count without its pid.
  f.set_now(kNow + 0.5);
  EXPECT_TRUE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(true));
  EXPECT_EQ(f.item_text(), "Microphone: On (capturing)");
  EXPECT_EQ(f.tooltip(), "Vostrel - Starting… - Microphone on");

  // 5 s later the writer still runs: still open, and nothing is done again.
  const auto operations = f.backend->window(std::string(kMicIndicatorLabel))->operations;
  // At 5 s the heartbeat no longer counts alone, so the running pid is what keeps this open. The
  // unchanged operation list shows that no second "show" was sent.
  f.set_now(kNow + 5);
  EXPECT_TRUE(indicator.cycle());
  f.backend->pump();
  EXPECT_EQ(f.backend->window(std::string(kMicIndicatorLabel))->operations, operations);

  // The writer is gone: the heartbeat alone is too old.
  writer.end();
  // Clock and record are the same as in the cycle before; only the process behind the pid has
  // gone.
  EXPECT_FALSE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));
  EXPECT_EQ(f.item_text(), "Microphone: Off");
  EXPECT_EQ(f.tooltip(), "Vostrel - Starting…");

  // A heartbeat ahead of the clock from a running writer counts; one too far ahead does not.
  HeartbeatWriter ahead(f.status_file(), kNow + 10);
  EXPECT_TRUE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(true));
  // The same heartbeat is now 11.5 s ahead, beyond what a running process can excuse.
  f.set_now(kNow - 1.5);
  EXPECT_FALSE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));

  // Stale: 11 s old, the writer still running.
  f.set_now(kNow + 21);
  EXPECT_FALSE(indicator.cycle());
  EXPECT_EQ(f.item_text(), "Microphone: Off");
}

// Both records are fresh and differ only in mic_open, so the open result can only come from the
// page status.
TEST(MicIndicatorBadge, PageStatusCountsWhenTheVoiceStatusIsClosed) {
  MicFixture f;
  f.make_badge_window();
  MicIndicator indicator(*f.application, f.inputs());
  write(f.status_file(), record("false", number(kNow), ""));
  write(f.page_status_file(), record("true", number(kNow), ""));
  EXPECT_TRUE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(true));
  // The voice status open: the page status is not read (a folder there would read as closed).
  write(f.status_file(), record("true", number(kNow), ""));
  // The record has to go first, because a folder cannot be created where a file stands.
  fs::remove(f.page_status_file());
  fs::create_directories(f.page_status_file());
  EXPECT_TRUE(indicator.cycle());
}

TEST(MicIndicatorBadge, MicrophoneOnBeforeTheWindowExistsShowsTheBadgeOnceItIsBuilt) {
  MicFixture f;
  MicIndicator indicator(*f.application, f.inputs());
  HeartbeatWriter writer(f.status_file(), kNow);
  // The return value is the microphone's state, not whether the badge was shown. The item and the
  // tooltip follow it even without a window.
  EXPECT_TRUE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::nullopt);
  EXPECT_EQ(f.item_text(), "Microphone: On (capturing)");
  EXPECT_EQ(f.tooltip(), "Vostrel - Starting… - Microphone on");

  // The status watch builds the badge hidden; the next cycle shows it, and only once.
  f.make_badge_window();
  // The microphone was already on before this cycle, so the badge cannot depend on a change from
  // off to on alone.
  EXPECT_TRUE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(true));
  EXPECT_TRUE(indicator.cycle());
  f.backend->pump();
  EXPECT_EQ(f.backend->window(std::string(kMicIndicatorLabel))->operations, std::vector<std::string>{"show"});

  // Closing hides it again.
  writer.end();
  // The clock has to move as well: at kNow the heartbeat would still be fresh and count without
  // its writer.
  f.set_now(kNow + 5);
  EXPECT_FALSE(indicator.cycle());
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));
}

TEST(MicIndicatorBadge, AFileThatFlipsEveryCycleFlipsEverything) {
  MicFixture f;
  f.make_badge_window();
  MicIndicator indicator(*f.application, f.inputs());
  // Cycles 0 and 2 are on, 1 and 3 off, so both directions are covered and "on" is reached again
  // after an "off". The heartbeat's age stays 0 and there is no pid, so mic_open alone decides.
  for (int i = 0; i < 4; ++i) {
    const bool on = i % 2 == 0;
    SCOPED_TRACE(i);
    write(f.status_file(), record(on ? "true" : "false", number(kNow), ""));
    EXPECT_EQ(indicator.cycle(), on);
    EXPECT_EQ(f.badge_visible(), std::optional<bool>(on));
    EXPECT_EQ(f.item_text(), on ? "Microphone: On (capturing)" : "Microphone: Off");
    EXPECT_EQ(f.tooltip(), on ? "Vostrel - Starting… - Microphone on" : "Vostrel - Starting…");
  }
}

// ---------------------------------------------------------------------------------------------

// A clock whose sleeps wait for the test: each sleep counts one finished cycle and holds the
// thread until the test lets it go on.
class SteppedClock : public common::Clock {
 public:
  explicit SteppedClock(double now) : wall_(common::WallTime{} + std::chrono::seconds(static_cast<long>(now))) {}
  // Monotonic time stands still; progress is counted in sleeps instead.
  common::MonoTime monotonic_now() const override { return common::MonoTime{}; }
  common::WallTime wall_now() const override { return wall_; }
  // Called on the indicator's thread. It notes the requested length but does not wait that long:
  // only release() ends the sleep.
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mutex_);
    last_sleep_ = d;
    // Each sleep takes the next number and waits for that many releases. The first needs released_
    // to reach 1, the second 2, so a release given early is counted and not lost.
    const int mine = ++slept_;
    // The test and the indicator's thread wait on the same condition variable, so every change
    // wakes all waiters and each checks its own count.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
  }
  // Blocks until the thread has finished n cycles.
  void wait_cycles(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slept_ >= n; });
  }
  // Lets one sleep end, and with it one more cycle run.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  std::chrono::nanoseconds last_sleep() const {
    std::lock_guard lock(mutex_);
    return last_sleep_;
  }

 private:
  // Set once in the constructor, so wall_now() reads it without the lock.
  common::WallTime wall_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int slept_ = 0, released_ = 0;
  std::chrono::nanoseconds last_sleep_{0};
};

TEST(MicIndicatorThread, CyclesEvery50MsUntilStopped) {
  MicFixture f;
  f.make_badge_window();
  SteppedClock clock(kNow);
  std::stop_source stop;
  auto inputs = f.inputs();
  // The clock is swapped before the thread starts. The thread uses these locals by reference, so
  // they must live until the join.
  inputs.clock = &clock;
  std::thread thread([&] { mic_indicator_thread(*f.application, inputs, stop.get_token()); });

  // From here until the release the thread is held in its sleep, so the test can read the tray and
  // replace the status file without a cycle running alongside.
  clock.wait_cycles(1);
  EXPECT_EQ(clock.last_sleep(), std::chrono::milliseconds(50));
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));

  write(f.status_file(), record("true", number(kNow), ""));
  clock.release();
  clock.wait_cycles(2);
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(true));
  EXPECT_EQ(f.item_text(), "Microphone: On (capturing)");

  write(f.status_file(), record("false", number(kNow), ""));
  clock.release();
  clock.wait_cycles(3);
  EXPECT_EQ(f.badge_visible(), std::optional<bool>(false));
  EXPECT_EQ(f.item_text(), "Microphone: Off");

  // The stop comes before the release, so the thread wakes with it already requested. The other
  // way round it could begin another cycle and sleep again with no release to come, and the join
  // would hang. The release is needed because a stop request does not end the sleep.
  stop.request_stop();
  clock.release();
  thread.join();
}

}  // namespace
}  // namespace vostrel::shell
