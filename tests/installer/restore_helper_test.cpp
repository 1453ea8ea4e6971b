// The restore helper: the six variables it takes, the kept copy put back the way an install lays a
// version down (files of the failed version gone, modes kept, the kept copy left in place), each
// failure with its code in the note, the program started either way and the person told, the
// bounded wait for the failed shell on the fake clock; then the program itself with real processes
// in a temporary installed prefix: it waits for the shell, puts the earlier version back and starts
// it, and a failure reaches the notification service (a stand-in on a private session bus) or the
// event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "installer/restore_helper.hpp"
#include "platform/process.hpp"
#include "program_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::installer {
namespace {

namespace fs = std::filesystem;
using namespace test_folders;
using namespace std::chrono_literals;

// Tests the restore from the inside out: restore_job on a map of variables, run_restore in the
// test process with a fake clock, start and notice, then the installed vostrel-installer as a
// child process. They work on a Prefix, where 0.2.0 is the failed installed version and 0.1.0 the
// kept one. The result is read from the exit code, the folders, the failure note, the event log
// and the program starts. This text stands for what the person is told; it must come through
// unchanged, whether as a notice or in the log.
const std::string kSay =
    "Vostrel 0.2.0 did not start properly and 0.1.0 could only be partly put back. Install Vostrel again from the "
    "website.";

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  // Being in this unnamed namespace, the function hides the one of the same name in test_folders,
  // and it returns the unsigned type a RestoreJob takes. Waiting for the child matters: until it
  // is reaped, an ended process still keeps its id.
  platform::ProcessCommand c;
  c.program = "/bin/true";
  auto child = platform::spawn_process(c);
  EXPECT_TRUE(child);
  // The failure is already recorded, and 0 is an id that restore_job refuses.
  if (!child) return 0;
  (void)child->wait();
  return static_cast<std::uint32_t>(child->pid());
}

// With its input on a pipe, cat runs until the test closes that pipe, so the test decides when the
// "shell" ends. The caller owns the child and must keep it for as long as it should run. If the
// start fails, that is recorded and an empty child comes back.
platform::ChildProcess start_stand_in_shell() {
  platform::ProcessCommand cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = platform::Stdio::Pipe;
  auto child = platform::spawn_process(cat);
  EXPECT_TRUE(child);
  return child ? std::move(*child) : platform::ChildProcess();
}

// Counts matches that do not overlap, as each search begins behind the last match: "aa" is found
// twice in "aaaa". The part must not be empty, or the search would not move forward.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An installed prefix at version 0.2.0 (with a file only it has) and the kept copy of 0.1.0 in the
// app-data folder (with a file only it has).
class Prefix {
 public:
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. Each Prefix has its own temporary folder, so a test that loops over cases can make
  // a new one per case instead of cleaning up.
  Prefix() {
    for (const char* d : {"run", "tmp"}) fs::create_directories(dir_ / d);
    make_program_folder(install(), "0.2.0");
    EXPECT_TRUE(common::write_file(install() / "only-new", "new", 0700));
    make_program_folder(kept(), "0.1.0");
    EXPECT_TRUE(common::write_file(kept() / "only-old", "old", 0750));
  }
  common::Path install() const { return dir_ / "prefix" / "lib" / "vostrel"; }
  common::Path program() const { return install() / "vostrel"; }
  common::Path app_data() const { return dir_ / "share" / "com.vostrox.shell"; }
  common::Path kept() const { return app_data() / "update-rollback" / "0.1.0" / "app"; }
  // The note lies beside the version's folder, not inside it, so it can still be written when the
  // kept copy is gone.
  common::Path note() const { return app_data() / "update-rollback" / "restore-failed.txt"; }
  common::Path event_log() const { return app_data() / "shell-events.log"; }
  common::Path lock_path() const { return dir_ / "run" / "com.vostrox.shell.instance.lock"; }
  common::Path report() const { return dir_ / "report"; }
  const test::TempDir& dir() const { return dir_; }

  // The fields go in by position. The last two, the lock and the event log, are not among the six
  // variables: a helper run as a real process finds them through its XDG folders, so the paths
  // here must match those.
  RestoreJob job(std::uint32_t pid) const {
    return {kSay, note(), pid, kept(), install(), program(), lock_path(), event_log()};
  }
  // The same values as job(), in the form a real helper receives them. Tests change or erase
  // single entries to make odd input.
  std::map<std::string, std::string> variables(std::uint32_t pid) const {
    return {{kSayVar, kSay},
            {kNoteVar, note().string()},
            {kPidVar, std::to_string(pid)},
            {kKeptVar, kept().string()},
            {kDirVar, install().string()},
            {kAppVar, program().string()}};
  }

  // The failed version, whole, is still the program.
  void expect_failed_version_in_place() const {
    // Version, own file and neighbours together show that no part of the kept copy was mixed in
    // and no half-made folder was left behind.
    EXPECT_EQ(read(install() / "version.txt"), "0.2.0");
    EXPECT_EQ(read(install() / "only-new"), "new");
    EXPECT_EQ(names_in(install().parent_path()), Lines{"vostrel"}) << "nothing of the attempt beside the folder";
  }
  void expect_earlier_version_in_place() const {
    // The list holds "only-old" and not "only-new", so the failed version's files are gone and not
    // just overwritten.
    EXPECT_EQ(names_in(install()),
              (Lines{"data", "only-old", "version.txt", "vostrel", "vostrel-installer", "vostrel-program-folder"}));
    EXPECT_EQ(read(install() / "version.txt"), "0.1.0");
    EXPECT_EQ(mode_of(install() / "only-old"), 0750u);
    EXPECT_EQ(mode_of(install() / "version.txt"), 0640u);
    EXPECT_EQ(mode_of(install() / "data" / "page.txt"), 0600u);
    EXPECT_EQ(mode_of(program()), mode_of(test::built_file(PROGRAM_PROBE)));
    EXPECT_EQ(read(install() / "data" / "page.txt"), "page 0.1.0");
    EXPECT_EQ(names_in(install().parent_path()), Lines{"vostrel"});
    EXPECT_EQ(read(kept() / "version.txt"), "0.1.0") << "the kept copy stays until a later install";
  }

 private:
  test::TempDir dir_;
};

// ----- the variables --------------------------------------------------------------------------

TEST(RestoreVariables, TheSixAreReadAndEachMissingOrOddOneIsNamed) {
  Prefix p;
  const auto good = p.variables(4242);
  // The returned function keeps a reference to the map, so it must be given a named map that
  // outlives it, not a temporary.
  const auto lookup_in = [](const std::map<std::string, std::string>& vars) {
    return [&vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
  };
  auto job = restore_job(lookup_in(good));
  ASSERT_TRUE(job) << job.error();
  // The fields are compared one by one because several are paths, and two of them filled from each
  // other's variable would still look valid.
  EXPECT_EQ(job->say, kSay);
  EXPECT_EQ(job->note, p.note());
  EXPECT_EQ(job->pid, 4242u);
  EXPECT_EQ(job->kept, p.kept());
  EXPECT_EQ(job->install_folder, p.install());
  EXPECT_EQ(job->program, p.program());

  // Each row breaks one variable. The id must be plain digits for a number above zero: signs,
  // spaces and hex are refused. 2147483648 is one more than the largest signed 32-bit number, and
  // the twenty nines do not fit 64 bits either. The paths must be absolute, and the bytes ff fe
  // are not valid UTF-8 text.
  const struct {
    const char* var;
    std::optional<std::string> value;  // none: removed
  } cases[] = {
      {kSayVar, std::nullopt},
      {kSayVar, ""},
      {kSayVar, std::string("\xff\xfe", 2)},
      {kNoteVar, std::nullopt},
      {kNoteVar, "restore-failed.txt"},
      {kPidVar, std::nullopt},
      {kPidVar, ""},
      {kPidVar, "0"},
      {kPidVar, "-12"},
      {kPidVar, "+12"},
      {kPidVar, " 12"},
      {kPidVar, "12 "},
      {kPidVar, "0x1f"},
      {kPidVar, "2147483648"},
      {kPidVar, "99999999999999999999"},
      {kKeptVar, std::nullopt},
      {kKeptVar, "update-rollback/0.1.0/app"},
      {kDirVar, std::nullopt},
      {kDirVar, ""},
      {kAppVar, std::nullopt},
      {kAppVar, "vostrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " = " + c.value.value_or("<unset>"));
    // A new copy for each row, so that a change does not carry over to the next one.
    auto vars = good;
    if (c.value) vars[c.var] = *c.value;
    else vars.erase(c.var);
    auto odd = restore_job(lookup_in(vars));
    ASSERT_FALSE(odd);
    // The error has to begin with the variable's name, so that a log line built from it shows
    // which one to look at.
    EXPECT_TRUE(odd.error().starts_with(c.var)) << odd.error();
  }
}

// ----- the restore in this process --------------------------------------------------------------

struct Recorded {
  Lines starts;
  Lines notices;
  // The callbacks hold pointers to this object and to the clock, so both must outlive the run that
  // uses the environment.
  RestoreEnv env(common::FakeClock& clock) {
    RestoreEnv e;
    e.clock = &clock;
    e.start_program = [this](const std::string& program, const Lines& args) -> common::IoResult<pid_t> {
      // Notes that there were arguments, not what they were. A bare path in the list therefore
      // proves that the program was started without arguments.
      starts.push_back(program + (args.empty() ? "" : " +args"));
      return 1;
    };
    e.show_notice = [this](std::string_view title, std::string_view text) -> std::expected<void, std::string> {
      notices.push_back(std::string(title) + "|" + std::string(text));
      return {};
    };
    return e;
  }
};

TEST(Restore, TheKeptCopyBecomesTheProgramFolderAndTheProgramStarts) {
  Prefix p;
  common::FakeClock clock;
  Recorded rec;
  // The process id belongs to a process already gone, so the run goes straight on to the swap.
  EXPECT_EQ(run_restore(p.job(ended_pid()), rec.env(clock)), kRestored);
  p.expect_earlier_version_in_place();
  EXPECT_EQ(rec.starts, Lines{p.program().string()});
  EXPECT_EQ(rec.notices, Lines{});
  // Looks at the name itself without following it, so a dangling link left there would count as a
  // note too.
  EXPECT_FALSE(common::path_exists_nofollow(p.note()));
  const std::string log = read(p.event_log());
  EXPECT_EQ(count_of(log, std::string(" ") + kRestoredLine + "\n"), 1u) << log;
}

TEST(Restore, EachFailureNotesItsCodeStartsTheProgramAndTellsThePerson) {
  struct Case {
    const char* what;
    int code;
    std::function<void(const Prefix&)> arrange;
  };
  // The cases up to the missing marker fail the check of the folders, before anything is copied.
  // The last two pass that check and fail later, because a pipe cannot be copied like a file. The
  // codes differ accordingly.
  const Case cases[] = {
      {"no kept copy", kRestoreNotAProgramFolder, [](const Prefix& p) { fs::remove_all(p.kept()); }},
      {"kept copy without marker", kRestoreNotAProgramFolder,
       [](const Prefix& p) { fs::remove(p.kept() / "vostrel-program-folder"); }},
      // A damaged kept copy is never put in the program's place.
      {"kept copy empty", kRestoreNotAProgramFolder,
       [](const Prefix& p) {
         fs::remove_all(p.kept());
         fs::create_directories(p.kept());
       }},
      {"kept copy without the program", kRestoreNotAProgramFolder,
       [](const Prefix& p) { fs::remove(p.kept() / "vostrel"); }},
      {"kept copy with the program as a folder", kRestoreNotAProgramFolder,
       [](const Prefix& p) {
         fs::remove(p.kept() / "vostrel");
         fs::create_directories(p.kept() / "vostrel");
       }},
      {"kept copy without our installer", kRestoreNotAProgramFolder,
       [](const Prefix& p) { fs::remove(p.kept() / "vostrel-installer"); }},
      {"kept copy a link to a program folder", kRestoreNotAProgramFolder,
       [](const Prefix& p) {
         // The target is a complete program folder, so the link itself has to be the reason for
         // the refusal.
         fs::rename(p.kept(), p.dir() / "kept-elsewhere");
         fs::create_symlink(p.dir() / "kept-elsewhere", p.kept());
       }},
      {"program folder without marker", kRestoreNotAProgramFolder,
       [](const Prefix& p) { fs::remove(p.install() / "vostrel-program-folder"); }},
      {"kept copy holding a pipe", kRestoreCopyFailed,
       [](const Prefix& p) { ASSERT_EQ(::mkfifo((p.kept() / "data" / "pipe").c_str(), 0600), 0); }},
      {"note name holding a link", kRestoreCopyFailed,
       [](const Prefix& p) {
         // The pipe makes the restore fail so that a note gets written, and the note's name
         // already holds a link to another file. The note must take the link's place and leave
         // that file's "keep" alone.
         ASSERT_EQ(::mkfifo((p.kept() / "pipe").c_str(), 0600), 0);
         ASSERT_TRUE(common::write_file(p.dir() / "elsewhere", "keep"));
         fs::create_symlink(p.dir() / "elsewhere", p.note());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Prefix p;
    c.arrange(p);
    common::FakeClock clock;
    Recorded rec;
    EXPECT_EQ(run_restore(p.job(ended_pid()), rec.env(clock)), c.code);
    // Checks the table itself: a code below kRestoreFirstFailure would not count as a failed
    // restore.
    EXPECT_GE(c.code, kRestoreFirstFailure);
    // read would follow a link and find the code at its far end, so the note's name is checked
    // first.
    EXPECT_FALSE(common::is_link(p.note()));
    EXPECT_EQ(read(p.note()), std::to_string(c.code));
    if (fs::exists(p.dir() / "elsewhere")) {
      EXPECT_EQ(read(p.dir() / "elsewhere"), "keep");
    }
    // Skipped for the case that took the marker out of the installed folder itself.
    if (fs::exists(p.install() / "vostrel-program-folder")) {
      p.expect_failed_version_in_place();
    }
    EXPECT_EQ(rec.starts, Lines{p.program().string()}) << "the program starts again either way";
    EXPECT_EQ(rec.notices, Lines{std::string("Vostrel|") + kSay});
    const std::string log = read(p.event_log());
    // The prefix must occur once in the whole log, and the code must end its line, so 3 could not
    // pass for 30.
    EXPECT_EQ(count_of(log, kRestoreFailedPrefix), 1u) << log;
    EXPECT_EQ(count_of(log, kRestoreFailedMiddle + std::to_string(c.code) + "\n"), 1u) << log;
  }
}

TEST(Restore, AShellThatKeepsItsLockIsWaitedForBoundedThenTheRestoreFails) {
  Prefix p;
  common::UniqueFd held(::open(p.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  // A flock is tied to the open file description, so the restore's own open of this file conflicts
  // with it although both are in one process.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  common::FakeClock clock;
  const auto start = clock.monotonic_now();
  Recorded rec;
  // The shell's id is that of an ended process, so all the time measured below was spent on the
  // lock.
  EXPECT_EQ(run_restore(p.job(ended_pid()), rec.env(clock)), kRestoreProgramHeld);
  EXPECT_GE(clock.monotonic_now() - start, kLockWait);
  EXPECT_LT(clock.monotonic_now() - start, kLockWait + 1s);
  EXPECT_EQ(read(p.note()), std::to_string(kRestoreProgramHeld));
  p.expect_failed_version_in_place();
  // Giving up on the lock still ends like other failures: one start and one notice.
  EXPECT_EQ(rec.starts.size(), 1u);
  EXPECT_EQ(rec.notices.size(), 1u);
}

TEST(Restore, TheShellIsWaitedForOnlyAsLongAsTheBoundThenTheRestoreGoesOn) {
  // Each range includes its lower bound and excludes its upper one. A running shell costs the full
  // kShellEndWait but less than a second more; for an ended one less than a millisecond may pass
  // on the fake clock.
  const struct {
    const char* what;
    bool running;
    std::chrono::milliseconds waited_at_least, waited_below;
  } cases[] = {
      {"shell still running", true, kShellEndWait, kShellEndWait + 1s},
      {"shell ended", false, 0ms, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Prefix p;
    platform::ChildProcess shell;
    std::uint32_t pid = ended_pid();
    if (c.running) {
      shell = start_stand_in_shell();
      pid = static_cast<std::uint32_t>(shell.pid());
    }
    common::FakeClock clock;
    const auto start = clock.monotonic_now();
    Recorded rec;
    EXPECT_EQ(run_restore(p.job(pid), rec.env(clock)), kRestored);
    EXPECT_GE(clock.monotonic_now() - start, c.waited_at_least);
    EXPECT_LT(clock.monotonic_now() - start, c.waited_below);
    p.expect_earlier_version_in_place();
    const std::string log = read(p.event_log());
    EXPECT_EQ(count_of(log, kShellStillRunningLine), c.running ? 1u : 0u) << log;
  }
}

TEST(TellPerson, ANoticeThatCannotBeShownIsOneEventLogLine) {
  test::TempDir dir;
  const common::Path log = dir / "events.log";
  tell_person("shown", log, [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; });
  EXPECT_FALSE(fs::exists(log));
  // Newlines and the escape character in both the reason and the text become spaces, so one notice
  // stays one line: "two\nlines\x1b" is logged as "two lines " with a trailing space.
  tell_person("two\nlines\x1b", log, [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no bus\nat all"));
  });
  const std::string text = read(log);
  // Compares from behind the first space, which skips the changing start of the line. If the log
  // is missing, read gives "<missing>", which has no space, and the comparison fails on that whole
  // word.
  EXPECT_EQ(text.substr(text.find(' ') + 1),
            std::string(kNoticeFailedPrefix) + "no bus at all" + kNoticeFailedMiddle + "two lines \n");
}

// ----- the program, with real processes ---------------------------------------------------------

class RestoreProgram : public ::testing::Test {
 protected:
  // Starts the installer that lies in the failed version's folder, the very folder that the
  // restore replaces while it runs.
  platform::ProcessCommand command(std::vector<std::string> args,
                                   const std::map<std::string, std::string>& vars) const {
    platform::ProcessCommand c;
    c.program = (p_.install() / "vostrel-installer").string();
    c.args = std::move(args);
    c.env = platform::inherited_environment();
    // Variables inherited from the test's own environment go first. Otherwise a case that leaves
    // one out might still pass it on.
    for (const char* name : kRestoreVars) platform::env_remove(c.env, name);
    platform::env_set(c.env, "XDG_RUNTIME_DIR", (p_.dir() / "run").string());
    platform::env_set(c.env, "XDG_DATA_HOME", (p_.dir() / "share").string());
    platform::env_set(c.env, "TMPDIR", (p_.dir() / "tmp").string());
    platform::env_set(c.env, "PROBE_REPORT", p_.report().string());
    // No session bus: a notice ends in the event log.
    platform::env_set(c.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (p_.dir() / "no-bus").string());
    for (const auto& [name, value] : vars) platform::env_set(c.env, name, value);
    c.stderr_mode = platform::Stdio::Inherit;
    return c;
  }
  // The command inside a private session bus, with the stand-in notification service.
  static platform::ProcessCommand on_private_bus(platform::ProcessCommand c, const common::Path& report) {
    platform::env_remove(c.env, "DBUS_SESSION_BUS_ADDRESS");
    // The first "--" ends the options of dbus-run-session, the second separates the service's
    // arguments from the command to run. The program's name has to be read here, before it is
    // replaced below.
    std::vector<std::string> args{"--", "/usr/bin/python3", NOTIFICATION_SERVICE, report.string(), "", "--", c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    c.program = "/usr/bin/dbus-run-session";
    c.args = std::move(args);
    return c;
  }
  // Returns -1 for a child that was killed as well as for one that did not start, so neither can
  // match an expected code.
  static int exit_code(const platform::ProcessCommand& c) {
    auto child = platform::spawn_process(c);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return -1;
    }
    auto status = child->wait();
    return status && status->exited ? status->code : -1;
  }

  Prefix p_;
};

TEST_F(RestoreProgram, WaitsForTheShellThenPutsTheEarlierVersionBackAndStartsItWithoutItsOrders) {
  platform::ChildProcess shell = start_stand_in_shell();
  const auto pid = static_cast<std::uint32_t>(shell.pid());
  // The lock the restore takes once the shell has ended, watched for its opening.
  ASSERT_TRUE(common::write_file(p_.lock_path(), ""));
  // Non-blocking, so the read further down returns at once with an error when there has been no
  // event. The file is created first because a watch needs an existing one, and so that its
  // creation is not counted.
  common::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), p_.lock_path().c_str(), IN_OPEN), 0);

  auto helper = platform::spawn_process(command({kRestoreArg}, p_.variables(pid)));
  ASSERT_TRUE(helper) << helper.error().message;
  // Seeing this line proves that the helper has reached its wait. Without it the checks that
  // nothing has happened could pass just because the helper had not begun.
  const std::string waiting = kWaitingPrefix + std::to_string(pid) + kWaitingSuffix;
  ASSERT_TRUE(
      test::wait_for_file_text(p_.event_log(), [&](const std::string& t) { return t.find(waiting) != t.npos; }));
  // Waiting: nothing taken, nothing laid down, nothing started.
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the lock was opened while the shell still ran";
  p_.expect_failed_version_in_place();
  EXPECT_FALSE(fs::exists(p_.report()));

  // Closing the pipe gives cat its end of input. The test is its parent, so it must also reap it:
  // until then the ended process keeps its id.
  shell.stdin_pipe = common::UniqueFd();  // the shell ends
  ASSERT_TRUE(shell.wait());
  auto status = helper->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exited ? status->code : -1, kRestored);
  auto started = test::wait_for_file(p_.report());
  ASSERT_TRUE(started) << "the restored program did not start";
  // The probe would add a line for each argument and each restore variable it was given. The exact
  // text therefore shows that it received neither.
  EXPECT_EQ(*started, p_.program().string() + "\nversion 0.1.0\n");
  p_.expect_earlier_version_in_place();
  // The same watch now reports an open, so its silence earlier meant something.
  EXPECT_GT(::read(watch.get(), events, sizeof events), 0);
  EXPECT_FALSE(common::path_exists_nofollow(p_.note()));
}

TEST_F(RestoreProgram, AFailureLeavesTheNoteStartsTheProgramAndReachesTheServiceOrTheLog) {
  // Done once for both passes: a failed restore changes neither folder, so the second pass meets
  // the same damage.
  fs::remove(p_.kept() / "vostrel-program-folder");
  for (const bool with_service : {false, true}) {
    SCOPED_TRACE(with_service ? "notification service" : "no session bus");
    // Files from the first pass would satisfy the second one's checks, above all the wait for the
    // report, which takes whatever file it finds.
    fs::remove(p_.report());
    fs::remove(p_.event_log());
    fs::remove(p_.note());
    const common::Path notices = p_.dir() / "notices.json";
    auto c = command({kRestoreArg}, p_.variables(ended_pid()));
    if (with_service) c = on_private_bus(c, notices);
    // The same code is expected in both passes, so the session and the service around the helper
    // must hand its exit code on.
    EXPECT_EQ(exit_code(c), kRestoreNotAProgramFolder);
    EXPECT_EQ(read(p_.note()), std::to_string(kRestoreNotAProgramFolder));
    auto started = test::wait_for_file(p_.report());
    ASSERT_TRUE(started) << "the program did not start again";
    EXPECT_EQ(*started, p_.program().string() + "\nversion 0.2.0\n");
    p_.expect_failed_version_in_place();
    const std::string log = read(p_.event_log());
    // Begins behind the reason for the failure, as the wording of a bus error is not fixed.
    const std::string logged_notice = kNoticeFailedMiddle + kSay + "\n";
    if (with_service) {
      // With exceptions turned off, a missing or broken report gives a discarded value, which is
      // not an object, and the next check prints what was read.
      auto report = nlohmann::json::parse(read(notices), nullptr, false);
      ASSERT_TRUE(report.is_object()) << read(notices);
      ASSERT_EQ(report["notices"].size(), 1u);
      EXPECT_EQ(report["notices"][0]["summary"], "Vostrel");
      EXPECT_EQ(report["notices"][0]["body"], kSay);
      EXPECT_EQ(count_of(log, logged_notice), 0u) << log;
    } else {
      EXPECT_EQ(count_of(log, logged_notice), 1u) << log;
    }
  }
}

// With orders it cannot read in full, the helper does not guess: no swap, no note, no program
// start, just its own exit code and one log line naming the variable.
TEST_F(RestoreProgram, AMissingOrOddVariableTouchesNothing) {
  const struct {
    const char* var;
    std::optional<std::string> value;
  } cases[] = {{kPidVar, std::nullopt}, {kPidVar, "12abc"}, {kKeptVar, "update-rollback/0.1.0/app"}, {kSayVar, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    auto vars = p_.variables(ended_pid());
    if (c.value) vars[c.var] = *c.value;
    else vars.erase(c.var);
    // Gives each case an empty log, so that the count of one belongs to it alone.
    fs::remove(p_.event_log());
    EXPECT_EQ(exit_code(command({kRestoreArg}, vars)), kRestoreBadVariables);
    p_.expect_failed_version_in_place();
    EXPECT_FALSE(common::path_exists_nofollow(p_.note()));
    EXPECT_FALSE(fs::exists(p_.report()));
    const std::string log = read(p_.event_log());
    EXPECT_EQ(count_of(log, std::string(kBadVariablesPrefix) + c.var), 1u) << log;
  }
}

// This argument takes the text alone and needs none of the other five variables. Falling back to
// the log counts as success, so the code is 0 both times; a missing text is what makes it fail.
TEST_F(RestoreProgram, SayShowsItsTextThroughTheServiceOrLogsIt) {
  const std::string text =
      "Vostrel 0.2.0 did not start properly and 0.1.0 could not be put back. Install Vostrel "
      "again from the website.";
  const common::Path notices = p_.dir() / "notices.json";
  EXPECT_EQ(exit_code(on_private_bus(command({kSayArg}, {{kSayVar, text}}), notices)), 0);
  auto report = nlohmann::json::parse(read(notices), nullptr, false);
  ASSERT_TRUE(report.is_object()) << read(notices);
  ASSERT_EQ(report["notices"].size(), 1u);
  EXPECT_EQ(report["notices"][0]["body"], text);
  // Nothing is logged when the service took the notice, so the line found after the second run
  // comes from that run.
  EXPECT_FALSE(fs::exists(p_.event_log()));

  EXPECT_EQ(exit_code(command({kSayArg}, {{kSayVar, text}})), 0);
  EXPECT_EQ(count_of(read(p_.event_log()), kNoticeFailedMiddle + text + "\n"), 1u) << read(p_.event_log());

  EXPECT_EQ(exit_code(command({kSayArg}, {})), kRestoreBadVariables);
}

}  // namespace
}  // namespace vostrel::installer
