/*
 * Runs the program's entry inside the test process, with a temporary app-data folder and a fake
 * clock, and checks the exit code and the files it leaves behind. The application is a lambda that
 * usually ends in common::panic; run_entry turns that into exit code 101 and a crash log, so the
 * test can go on and read them. The relaunch record is also tested directly, with the run time
 * passed in instead of measured. The event log path is shared by the whole process, and one test
 * needs it to be null before its run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "common/event_log.hpp"
#include "common/io.hpp"
#include "common/thread.hpp"
#include "entry/entry.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::entry {
namespace {

using namespace std::chrono_literals;
using common::FakeClock;
using common::read_file;
using common::WallTime;
using test::TempDir;

// WallTime{} is the Unix epoch, so this is second 1800000000. Expected records are computed from
// it, never from the real clock.
const WallTime kNow = WallTime{} + 1'800'000'000s;

// Runs the entry with the app-data folder and an application body; returns the exit code.
int run_with(const std::optional<common::Path>& app_data, FakeClock& clock, std::function<void()> body,
             std::shared_ptr<std::atomic<bool>> sidecar_spawned = nullptr) {
  EntryEnvironment env;
  // Without a flag from the caller, the environment keeps the one it was built with.
  if (sidecar_spawned) env.sidecar_spawned = std::move(sidecar_spawned);
  env.find_app_data = [app_data] { return app_data; };
  env.run_application = std::move(body);
  env.clock = &clock;
  return run_entry(env);
}

TEST(Entry, LogsStartLineBeforeTheApplicationRuns) {
  TempDir dir;
  FakeClock clock(kNow);
  std::string seen_at_run;
  int code = run_with(dir.path(), clock, [&] {
    // Read inside the body, because afterwards the file could not show whether the start line came
    // before the application.
    seen_at_run = *read_file(dir / "shell-events.log");
    common::panic("stop here");
  });
  EXPECT_EQ(code, 101);
  EXPECT_NE(seen_at_run.find(" start, pid " + std::to_string(::getpid()) + "\n"), std::string::npos);
  auto crash = *read_file(dir / "shell-crash.log");
  // Only the start and the end of the crash text are checked; the place named between them shifts
  // whenever the source is edited.
  EXPECT_TRUE(crash.starts_with("panicked at "));
  EXPECT_TRUE(crash.ends_with(":\nstop here\n"));
}

TEST(Entry, FirstStartMakesThePrivateFolderSoTheStartLineIsKept) {
  TempDir dir;
  // Neither "share" nor the folder below it exists yet, so the entry has to make the whole chain.
  auto fresh = dir / "share" / "com.vostrox.shell";
  FakeClock clock(kNow);
  run_with(fresh, clock, [] { common::panic("first start"); });
  auto log = read_file(fresh / "shell-events.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" start, pid "), std::string::npos);
  // The mask keeps the nine permission bits, which must come to exactly 0700 whatever the umask of
  // the test run.
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(common::path_exists_nofollow(fresh / "shell-crash.log"));
}

TEST(Entry, LogBeforePathIsFilledWritesNothing) {
  TempDir dir;
  ASSERT_EQ(common::event_log_path(), nullptr);
  common::log_event("lost");  // must neither fail nor write
  FakeClock clock(kNow);
  bool ran = false;
  // No app-data folder is not a refusal: the application still runs and its panic still gives 101,
  // only with no log to write to.
  int code = run_with(std::nullopt, clock, [&] {
    ran = true;
    common::panic("no folder");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(code, 101);
  EXPECT_EQ(common::event_log_path(), nullptr);
}

TEST(Entry, RelaunchRecordNeedsTwentySecondsOfRunTime) {
  for (auto run_time : {19900ms, 20000ms}) {
    TempDir dir;
    FakeClock clock(kNow);
    int code = run_with(dir.path(), clock, [&] {
      // The clock moves inside the body, so the entry itself measures the 19.9 or 20 seconds. The
      // limit is inclusive: exactly 20 seconds writes a record.
      clock.advance(run_time);
      common::panic("late");
    });
    EXPECT_EQ(code, 101);
    auto record = read_file(dir / "shell-self-relaunch");
    if (run_time < 20s) {
      EXPECT_FALSE(record) << "19.9 s writes no record";
    } else {
      ASSERT_TRUE(record);
      EXPECT_EQ(*record, std::to_string(common::unix_whole_seconds(clock.wall_now())));
    }
  }
}

TEST(Entry, NoRelaunchRecordOnceASidecarWasSpawned) {
  TempDir dir;
  // These times lie far in the past, so any rewrite would drop them and show up in the last check.
  ASSERT_TRUE(common::write_file(dir / "shell-self-relaunch", "1 2 3"));
  FakeClock clock(kNow);
  auto spawned = std::make_shared<std::atomic<bool>>(false);
  int code = run_with(
      dir.path(), clock,
      [&] {
        // The flag is still false when the entry starts and is raised only during the run, so it
        // has to be read after the application has ended. 60 seconds is well past the limit, which
        // leaves the flag as the one reason for writing nothing.
        spawned->store(true);
        clock.advance(60s);
        common::panic("after sidecar");
      },
      spawned);
  EXPECT_EQ(code, 101);
  EXPECT_EQ(*read_file(dir / "shell-self-relaunch"), "1 2 3");
}

TEST(Entry, CrashLogKeepsOnlyTheLastOfTwoPanics) {
  TempDir dir;
  FakeClock clock(kNow);
  int code = run_with(dir.path(), clock, [&] {
    auto worker = common::spawn_thread("worker", 0, [] { common::panic("first, on a worker"); });
    // A failed ASSERT returns from this lambda only. The second panic would then never happen, and
    // the exit code check below would fail as well.
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->join());  // the worker ends; the process goes on
    // Proves that the worker's panic did reach the file, so its absence at the end means it was
    // replaced.
    EXPECT_NE(read_file(dir / "shell-crash.log")->find("first, on a worker"), std::string::npos);
    common::panic("second panic, main thread");
  });
  EXPECT_EQ(code, 101);
  auto crash = *read_file(dir / "shell-crash.log");
  EXPECT_EQ(crash.find("first"), std::string::npos);
  EXPECT_TRUE(crash.starts_with("panicked at "));
  EXPECT_TRUE(crash.ends_with(":\nsecond panic, main thread\n"));
}

// The 25 second run passes the time limit, so only the old content decides. Times less than 900
// seconds old are kept, -899 but not -900, and so are future ones. With three kept times the file
// stays as it is; with fewer, the kept ones are written back with the current time at the end. A
// word or a number too big for 64 bits is skipped alone, while one byte that is not UTF-8 discards
// the whole content.
TEST(RelaunchRecord, Table) {
  const std::uint64_t now = common::unix_whole_seconds(kNow);
  // A negative offset becomes a huge unsigned number, and the sum wraps round to the right value.
  auto t = [&](std::int64_t offset) { return std::to_string(now + offset); };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // expected content; "=" for unchanged
  } cases[] = {
      {"no file", std::nullopt, t(0)},
      {"three young times untouched", t(-10) + " " + t(-20) + " " + t(-899), "="},
      {"two young, one old, a word", t(-100) + " " + t(-900) + " word " + t(-5), t(-100) + " " + t(-5) + " " + t(0)},
      {"future time is young and kept", t(+50), t(+50) + " " + t(0)},
      {"plus sign and any white space", "+" + t(-1) + "\n\t" + t(-2) + "\xc2\xa0" + t(-3), "="},
      {"not UTF-8 counts as empty", t(-1) + " \xff", t(0)},
      {"overflowing number skipped", "99999999999999999999 " + t(-1), t(-1) + " " + t(0)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "shell-self-relaunch";
    if (c.before) {
      ASSERT_TRUE(common::write_file(file, *c.before));
    }
    FakeClock clock(kNow);
    record_self_relaunch(dir.path(), 25s, clock);
    std::string expected = std::string(c.after) == "=" ? *c.before : c.after;
    EXPECT_EQ(read_file(file).value_or("<missing>"), expected) << c.name;
  }
}

TEST(RelaunchRecord, FifoInPlaceOfTheRecordIsNotWaitedOn) {
  // Too short a run to write: only the read happens, and it must not wait for a writer.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "shell-self-relaunch").c_str(), 0600), 0);
  FakeClock clock(kNow);
  record_self_relaunch(dir.path(), 5s, clock);
  EXPECT_FALSE(std::filesystem::is_regular_file(dir / "shell-self-relaunch"));
}

TEST(RelaunchRecord, ClockBefore1970CountsAsZero) {
  TempDir dir;
  FakeClock clock(WallTime{} - 100s);
  record_self_relaunch(dir.path(), 30s, clock);
  // The time is -100 seconds here; turned into an unsigned number without a floor it would be
  // enormous.
  EXPECT_EQ(*read_file(dir / "shell-self-relaunch"), "0");
  // At 1000, the time 5 is 995 seconds old and goes, 500 is 500 seconds old and stays, 2000 lies
  // ahead and stays. The current time is added last.
  EXPECT_EQ(prune_relaunch_times({5, 500, 2000}, 1000), (std::vector<std::string>{"500", "2000", "1000"}));
}

// A folder another account owns or may write is refused before anything is written in it: a link
// planted there as the event log must not get the user's own file truncated.
TEST(Entry, AForeignFolderIsRefusedAndNothingIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  // The expected reasons below spell this number out, so they must change with it.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<void(const common::Path& app, const common::Path& instance)> arrange;
    // When false, the app folder also serves as the single-instance folder.
    bool instance_dir_of_its_own;
    // {app} and {instance} are filled in for each case, as the temporary paths are not known yet.
    std::string reason;  // empty: the start goes on
  };
  const std::vector<Case> cases = {
      {"owned by another user, open to all",
       [](const common::Path& app, const common::Path&) {
         ASSERT_EQ(::chown(app.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
       },
       false, "app-data folder {app} is owned by another user (uid 65534)"},
      {"owned by another user, private to it",
       [](const common::Path& app, const common::Path&) { ASSERT_EQ(::chown(app.c_str(), kOther, kOther), 0); }, false,
       "app-data folder {app} is owned by another user (uid 65534)"},
      {"ours but writable by all",
       [](const common::Path& app, const common::Path&) { ASSERT_EQ(::chmod(app.c_str(), 0777), 0); }, false,
       "app-data folder {app} is writable by other users (mode 0777)"},
      {"ours but writable by all, sticky",
       [](const common::Path& app, const common::Path&) { ASSERT_EQ(::chmod(app.c_str(), 01777), 0); }, false,
       "app-data folder {app} is writable by other users (mode 1777)"},
      {"ours but writable by the group",
       [](const common::Path& app, const common::Path&) { ASSERT_EQ(::chmod(app.c_str(), 0770), 0); }, false,
       "app-data folder {app} is writable by other users (mode 0770)"},
      {"a link to a folder",
       [](const common::Path& app, const common::Path&) {
         // The real folder stays private and owned by the user, so the link alone can be the
         // reason for refusal. The planted links move along with it and are still found through
         // app.
         std::filesystem::rename(app, app.string() + "-real");
         std::filesystem::create_directory_symlink(app.string() + "-real", app);
       },
       false, "app-data folder {app} is a link"},
      {"the single-instance folder open to all",
       [](const common::Path&, const common::Path& instance) {
         ASSERT_EQ(::chown(instance.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(instance.c_str(), 0777), 0);
       },
       true, "single-instance folder {instance} is owned by another user (uid 65534)"},
      {"private folders", [](const common::Path&, const common::Path&) {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const common::Path app = dir / "app";
    const common::Path instance = dir / "run";
    std::filesystem::create_directory(app);
    std::filesystem::create_directory(instance);
    // Sets the exact mode regardless of the umask, so that arrange makes the only difference
    // between the cases.
    ASSERT_EQ(::chmod(app.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(instance.c_str(), 0700), 0);
    // The user's own private file, and links to it where the program writes.
    const common::Path secret = dir / "private.txt";
    ASSERT_TRUE(common::write_file(secret, "keep me", 0600));
    for (const char* name : {"shell-events.log", "shell-crash.log", "shell-self-relaunch"})
      std::filesystem::create_symlink(secret, app / name);
    c.arrange(app, instance);

    EntryEnvironment env;
    env.find_app_data = [app] { return app; };
    env.find_instance_dir = [&] { return c.instance_dir_of_its_own ? std::optional(instance) : std::optional(app); };
    bool ran = false;
    env.run_application = [&] {
      ran = true;
      common::panic("ran");
    };
    FakeClock clock(kNow);
    env.clock = &clock;
    testing::internal::CaptureStderr();
    const int code = run_entry(env);
    const std::string err = testing::internal::GetCapturedStderr();

    std::string reason = c.reason;
    // 5 is the length of "{app}", and 10 below that of "{instance}".
    if (auto at = reason.find("{app}"); at != std::string::npos) reason.replace(at, 5, app.string());
    if (auto at = reason.find("{instance}"); at != std::string::npos) reason.replace(at, 10, instance.string());
    if (reason.empty()) {
      EXPECT_TRUE(ran);
      EXPECT_EQ(code, 101);
      EXPECT_EQ(err.find(kRefusedFolderPrefix), std::string::npos) << err;
    } else {
      EXPECT_FALSE(ran);
      EXPECT_EQ(code, 1);
      // The newline pins the end of the message, so a longer reason would not pass.
      EXPECT_NE(err.find(std::string(kRefusedFolderPrefix) + reason + "\n"), std::string::npos) << err;
      EXPECT_EQ(common::event_log_path(), nullptr) << "the log was pointed into the refused folder";
    }
    // Through the links nothing is written or truncated, refused or not.
    EXPECT_EQ(read_file(secret).value_or("<gone>"), "keep me");
    // Still being links shows that they were not swapped for regular files either.
    for (const char* name : {"shell-events.log", "shell-crash.log", "shell-self-relaunch"})
      EXPECT_TRUE(common::is_link(app / name)) << name;
  }
}

}  // namespace
}  // namespace vostrel::entry
