// Our installer: the arguments it takes, the folder swap (modes kept, the old folder gone only once
// the new one is in place, only marked folders, a bounded wait for the old program's lock on the
// fake clock, one log line on failure), and the whole install road with real processes in a
// temporary installed prefix, including an installer killed halfway.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/io.hpp"
#include "install_contract/program_folder_leftovers.hpp"
#include "installer/installer_run.hpp"
#include "platform/process.hpp"
#include "program_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "update/pending_update.hpp"
#include "update/staging.hpp"
#include "update/update_install.hpp"

namespace vostrel::installer {
namespace {

namespace fs = std::filesystem;
using namespace test_folders;

// Drives the installer at two depths. The Swap tests call replace_program_folder and run_installer
// inside the test process, with env objects that stand in for the clock, the stage callback and
// the program start. The InstallRoad tests start the built programs as child processes and judge
// them by what they leave: exit codes, folders, the probe's report and the event log. In both,
// version.txt tells which version a folder holds, 0.1.0 being the installed one and 0.2.0 the new
// one. Tests that loop over cases share one temporary folder, so they must clear and rebuild the
// program folders between cases.
class Swap : public ::testing::Test {
 protected:
  // Tests also call this again to rebuild both folders. The files "only-old" and "only-new" tell a
  // replacement from a merge: after a swap the first must be gone and the second present. Nothing
  // is deleted here, so a caller that needs exact contents removes the old folders first.
  void SetUp() override {
    make_program_folder(install(), "0.1.0");
    make_program_folder(fresh(), "0.2.0");
    ASSERT_TRUE(common::write_file(fresh() / "only-new", "new", 0700));
    ASSERT_TRUE(common::write_file(install() / "only-old", "old"));
  }
  common::Path install() const { return dir_ / "prefix" / "lib" / "vostrel"; }
  common::Path fresh() const { return dir_ / "package" / "program"; }
  common::Path lock() const { return dir_ / "instance.lock"; }
  // The fields are filled by position: the new folder, the install folder, the lock file. The
  // first two have the same type, so the compiler would not notice if they were exchanged.
  SwapJob job() const { return {fresh(), install(), lock()}; }
  test::TempDir dir_;
};

// Each stage callback writes down which version lies at each name at that moment, and the whole
// list is compared, so a missing, extra or reordered stage fails. In "swapped 0.2.0 0.1.0 -" the
// exchange has traded two names: the program's path holds 0.2.0, the "new" name holds 0.1.0, and
// the "old" name was not used. With two renames the old version sits under the "old" name instead,
// hence "swapped 0.2.0 - 0.1.0".
TEST_F(Swap, NewFolderInPlaceWithItsModesBeforeTheOldOneGoes) {
  struct Case {
    bool exchange;
    Lines seen;
  };
  const Case cases[] = {
      {true, {"lock", "copy", "laid 0.1.0 0.2.0", "swapped 0.2.0 0.1.0 -", "removed"}},
      // Where the file system refuses the exchange: the old folder goes aside, then the new one in.
      {false, {"lock", "copy", "laid 0.1.0 0.2.0", "aside - 0.1.0", "swapped 0.2.0 - 0.1.0", "removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange ? "exchange" : "two renames");
    // The second case needs this, as the first one ends by deleting the install folder.
    SetUp();
    // The swap runs in this process, so the names it gives its folders carry this process id and
    // can be worked out beforehand.
    const common::Path fresh_name = install_contract::leftover_name(install(), "new", ::getpid());
    const common::Path aside_name = install_contract::leftover_name(install(), "old", ::getpid());
    // Gives "-" when the folder is absent, while a folder lacking its version file gives
    // "<missing>" from read, so the two states stay apart in the recorded lines.
    const auto version_at = [](const common::Path& folder) {
      return fs::exists(folder) ? read(folder / "version.txt") : std::string("-");
    };
    Lines seen;
    SwapEnv env;
    // False makes the swap take its two-rename road even on a file system that supports the
    // exchange.
    env.exchange = c.exchange;
    env.on_stage = [&](SwapStage stage) {
      switch (stage) {
        case SwapStage::LockTaken: seen.push_back("lock"); break;
        case SwapStage::CopyBegun: seen.push_back("copy"); break;
        // The new folder lies beside the old one, which is still the program.
        case SwapStage::NewFolderLaid:
          seen.push_back("laid " + version_at(install()) + " " + version_at(fresh_name));
          break;
        case SwapStage::OldSetAside:
          seen.push_back("aside " + version_at(install()) + " " + version_at(aside_name));
          break;
        // The new folder is the program; the old one still exists beside it.
        case SwapStage::Swapped:
          seen.push_back("swapped " + version_at(install()) + " " + version_at(fresh_name) + " " +
                         version_at(aside_name));
          break;
        case SwapStage::OldRemoved: seen.push_back("removed"); break;
      }
    };
    auto replaced = replace_program_folder(job(), env);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(names_in(install().parent_path()), Lines{"vostrel"}) << "nothing left beside the program folder";
    // "only-old" is not in this list: the old folder was replaced as a whole, not written over.
    EXPECT_EQ(names_in(install()),
              (Lines{"data", "only-new", "version.txt", "vostrel", "vostrel-installer", "vostrel-program-folder"}));
    // The expected mode comes from the built probe, because the fixture copies that file; the
    // modes below are the ones the fixture wrote itself.
    EXPECT_EQ(mode_of(install() / "vostrel"), mode_of(test::built_file(PROGRAM_PROBE)));
    EXPECT_EQ(mode_of(install() / "only-new"), 0700u);
    EXPECT_EQ(mode_of(install() / "version.txt"), 0640u);
    EXPECT_EQ(mode_of(install() / "data" / "page.txt"), 0600u);
    EXPECT_EQ(read(install() / "data" / "page.txt"), "page 0.2.0");
    // Without this "only-new" would survive into the next case's old folder, since SetUp writes
    // over a folder but does not empty it.
    fs::remove_all(install());
  }
}

// Each case spoils one thing in an otherwise valid setup, so the refusal can be put down to that
// one thing. All must end in the same failure kind, with the installed folder as it was before the
// call.
TEST_F(Swap, OnlyTheProgramsOwnFolderIsReplacedAndOnlyByACompleteOne) {
  struct Case {
    std::string what;
    // Takes the valid job by value and returns the one to run. A case may change the disk, the
    // job, or both.
    std::function<SwapJob(SwapJob)> change;
  };
  const Case cases[] = {
      {"install folder without marker",
       [this](SwapJob j) {
         fs::remove(install() / "vostrel-program-folder");
         return j;
       }},
      {"install folder is a link to a program folder",
       [this](SwapJob j) {
         // The link leads to a complete program folder, so being a link is the one reason left to
         // refuse it. The checks after the call read through the link and still find 0.1.0 there.
         fs::rename(install(), dir_ / "real");
         fs::create_symlink(dir_ / "real", install());
         return j;
       }},
      {"install folder is a file",
       [this](SwapJob j) {
         // The job points at this file, while the real install folder stays beside it as a
         // bystander that must not change.
         j.install_folder = dir_ / "installed-as-a-file";
         EXPECT_TRUE(common::write_file(j.install_folder, "x"));
         return j;
       }},
      {"package without marker",
       [this](SwapJob j) {
         fs::remove(fresh() / "vostrel-program-folder");
         return j;
       }},
      {"package without the program",
       [this](SwapJob j) {
         fs::remove(fresh() / "vostrel");
         return j;
       }},
      {"package with the program as a folder",
       [this](SwapJob j) {
         fs::remove(fresh() / "vostrel");
         // A folder normally carries execute bits, so a check of the mode alone would take it for
         // a program that can run.
         fs::create_directories(fresh() / "vostrel" / "bin");
         return j;
       }},
      {"package with a program that cannot run",
       [this](SwapJob j) {
         // Mode 0644 leaves a regular, readable file without an execute bit for anyone.
         fs::permissions(fresh() / "vostrel", fs::perms(0644));
         return j;
       }},
      {"package without our installer",
       [this](SwapJob j) {
         fs::remove(fresh() / "vostrel-installer");
         return j;
       }},
      {"package folder is a link to a program folder",
       [this](SwapJob j) {
         // The target is complete, so a check that followed the link would accept it.
         make_program_folder(dir_ / "elsewhere", "0.3.0");
         j.new_folder = dir_ / "elsewhere-link";
         fs::create_symlink(dir_ / "elsewhere", j.new_folder);
         return j;
       }},
      {"package folder is a file",
       [this](SwapJob j) {
         j.new_folder = dir_ / "a-file";
         EXPECT_TRUE(common::write_file(j.new_folder, "x"));
         return j;
       }},
      {"package folder is empty",
       [this](SwapJob j) {
         j.new_folder = dir_ / "empty";
         fs::create_directories(j.new_folder);
         return j;
       }},
      {"relative install folder",
       [](SwapJob j) {
         // The path has the right shape but depends on the current directory of whoever runs the
         // installer.
         j.install_folder = "prefix/lib/vostrel";
         return j;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing "prefix" deletes a link inside it but not the link's target, so "real" is removed
    // on its own. The fresh folder must go too: one case leaves a folder where the program file
    // belongs, and the copy in SetUp could not replace it.
    fs::remove_all(dir_ / "prefix");
    fs::remove_all(dir_ / "real");
    fs::remove_all(fresh());
    SetUp();
    const SwapJob changed = c.change(job());
    // Taken after the case has made its change, so a marker removed by the case counts as already
    // missing.
    const auto before = names_in(install());
    auto replaced = replace_program_folder(changed);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, SwapFailure::NotAProgramFolder) << replaced.error().message;
    EXPECT_EQ(read(install() / "version.txt"), "0.1.0");
    EXPECT_EQ(names_in(install()), before);
    EXPECT_EQ(names_in(install().parent_path()), Lines{"vostrel"});
  }
}

// Runs the whole installer rather than just the swap, so the exit code, the log line and the
// restart are checked together with the wait.
TEST_F(Swap, AProgramThatKeepsItsLockLeavesTheOldFolderAndOneLogLine) {
  // The old program never lets go: the wait is bounded on the clock.
  common::UniqueFd held(::open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  // A flock belongs to the open file description, not to the process. A second open of the same
  // file in this process therefore conflicts with this one, and no other process is needed to play
  // the old program.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  common::FakeClock clock;
  const auto started = clock.monotonic_now();
  InstallerJob job;
  job.swap = this->job();
  job.event_log = dir_ / "shell-events.log";
  // What follows "/ARGS" is meant for the program, not the installer, and comes back in the
  // recorded start below.
  job.args = parse_installer_args({"/P", "/R", "/UPDATE", "/ARGS", "--minimized"});
  InstallerEnv env;
  env.swap.clock = &clock;
  Lines starts;
  // Records the start instead of making one, and returns 1 as a made-up process id. The at(0)
  // throws if the arguments got lost on the way.
  env.start_program = [&](const std::string& program, const Lines& args) -> common::IoResult<pid_t> {
    starts.push_back(program + " " + args.at(0));
    return 1;
  };
  EXPECT_EQ(run_installer(job, env), 1);
  // The time spent must lie from kLockWait up to, but not including, one second more: giving up
  // early fails as much as waiting on.
  EXPECT_GE(clock.monotonic_now() - started, kLockWait);
  EXPECT_LT(clock.monotonic_now() - started, kLockWait + std::chrono::seconds(1));
  EXPECT_EQ(read(install() / "version.txt"), "0.1.0");
  const std::string log = read(dir_ / "shell-events.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" update: the installer did not replace the program (the program did not end in time); the "
                     "installed version stays\n"),
            std::string::npos)
      << log;
  // "/R": the program in charge, the old one, is started again with its arguments.
  EXPECT_EQ(starts, Lines{(install() / "vostrel").string() + " --minimized"});
}

TEST_F(Swap, LeftoversOfAnInstallerStoppedHalfwayAreRemoved) {
  make_program_folder(install_contract::leftover_name(install(), "new", ended_pid()), "0.1.5");
  fs::create_directories(install_contract::leftover_name(install(), "old", ended_pid()) / "x");
  ASSERT_TRUE(replace_program_folder(job()));
  EXPECT_EQ(names_in(install().parent_path()), Lines{"vostrel"});
  EXPECT_EQ(read(install() / "version.txt"), "0.2.0");
}

// ----- real processes -----------------------------------------------------------------------

class InstallRoad : public ::testing::Test {
 protected:
  // The "run", "share" and "tmp" folders are the ones command() hands to the children through
  // their environment.
  void SetUp() override {
    for (const char* d : {"run", "share", "tmp"}) fs::create_directories(dir_ / d);
    fs::create_directories(app_data());
    make_program_folder(program_folder(), "0.1.0");
  }
  common::Path program_folder() const { return dir_ / "prefix" / "lib" / "vostrel"; }
  common::Path program() const { return program_folder() / "vostrel"; }
  common::Path app_data() const { return dir_ / "share" / "com.vostrox.shell"; }
  // The installer is not told this path by the tests that start it directly. It works it out from
  // XDG_RUNTIME_DIR, so the name here must match the one it uses, or the tests would hold and
  // watch the wrong file. The same holds for app_data() and XDG_DATA_HOME.
  common::Path lock_path() const { return dir_ / "run" / "com.vostrox.shell.instance.lock"; }
  common::Path report() const { return dir_ / "report"; }

  // The child inherits the test's environment, then the entries that decide where it reads and
  // writes are overridden, which keeps its files inside this test's temporary folder.
  platform::ProcessCommand command(const std::string& program, Lines args) const {
    platform::ProcessCommand c;
    c.program = program;
    c.args = std::move(args);
    c.env = platform::inherited_environment();
    platform::env_set(c.env, "XDG_RUNTIME_DIR", (dir_ / "run").string());
    platform::env_set(c.env, "XDG_DATA_HOME", (dir_ / "share").string());
    platform::env_set(c.env, "TMPDIR", (dir_ / "tmp").string());
    platform::env_set(c.env, "PROBE_REPORT", report().string());
    c.stderr_mode = platform::Stdio::Inherit;
    return c;
  }

  // Turns the way a child ended into one number, as a shell does: the exit code itself, or 128
  // plus the signal, so a kill by SIGKILL (9) gives 137. A result of -1 means that the child could
  // not be started or waited for.
  int run(const std::string& program, Lines args) const {
    auto child = platform::spawn_process(command(program, std::move(args)));
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return -1;
    }
    auto status = child->wait();
    if (!status) return -1;
    return status->exited ? status->code : 128 + status->code;
  }

  // The update package: our installer at the top, the program folder of 0.2.0 below "program".
  std::string make_package() const {
    const common::Path pkg = dir_ / "pkg";
    make_program_folder(pkg / "program", "0.2.0");
    fs::copy_file(test::built_file(INSTALLER_PROGRAM), pkg / "vostrel-installer.run");
    // Zipping from inside the folder puts the installer at the top of the archive instead of below
    // "pkg". The -y option stores links as links. The path stands in single quotes, so it must not
    // contain one.
    EXPECT_EQ(test::run_shell("cd '" + pkg.string() + "' && zip -qry ../package.zip ."), 0);
    return common::read_file(dir_ / "package.zip").value_or("");
  }

  test::TempDir dir_;
};

TEST_F(InstallRoad, TheOldProgramHandsOverAndTheNewOneStartsFromTheSamePath) {
  const std::string package = make_package();
  auto staged = update::stage_update_package(app_data(), "0.2.0", package);
  ASSERT_TRUE(staged);
  // The old program's single-instance lock, held here as if the old program were still ending.
  common::UniqueFd lock(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // The watch is added after the test's own open of the lock file, so that open is not reported
  // and an event means that someone else opened it. The file must already exist to be watched,
  // which O_CREAT saw to.
  common::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), lock_path().c_str(), IN_OPEN), 0);

  const std::string sha = common::to_hex_lower(common::sha256(package));
  // The probe's other codes tell what went wrong: 4 for a malformed digest, 5 when it restarted
  // instead of launching, 6 when it did neither.
  EXPECT_EQ(run(program().string(), {"--install-update", app_data().string(), staged->string(), sha}), 0)
      << "the old program ends with 0 once the installer has started";
  EXPECT_EQ(read(update::pending_update_path(app_data())), update::pending_update_text("0.1.0", "0.2.0", 0));
  const std::string log = read(app_data() / "shell-events.log");
  EXPECT_NE(log.find(" update: installing 0.2.0 over 0.1.0\n"), std::string::npos) << log;
  // The probe's install steps write these two markers. A handover stops the sidecar, and the
  // restart belongs to the case where no installer was launched.
  EXPECT_TRUE(fs::exists(app_data() / "probe-sidecar-stopped"));
  EXPECT_FALSE(fs::exists(app_data() / "probe-restarted"));
  EXPECT_EQ(read(update::kept_copy_path(app_data(), "0.1.0") / "version.txt"), "0.1.0");

  // The installer opens the lock and waits for it; the old folder stays the program meanwhile.
  pollfd pfd{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the installer never looked at the lock";
  EXPECT_EQ(read(program_folder() / "version.txt"), "0.1.0");
  EXPECT_FALSE(fs::exists(report()));
  // Closing this descriptor frees the lock, since O_CLOEXEC kept the started programs from holding
  // a copy of it.
  lock = common::UniqueFd();  // the old program is gone

  // The probe moves its finished report into place, so once the file is there its text is
  // complete.
  auto started = test::wait_for_file(report());
  ASSERT_TRUE(started) << "the new program did not start";
  // The path is the one the old program had, and the argument is the one the update record carried
  // through the installer.
  EXPECT_EQ(*started, program().string() + "\nversion 0.2.0\narg --minimized\n");
  EXPECT_EQ(names_in(program_folder().parent_path()), Lines{"vostrel"});
  EXPECT_EQ(mode_of(program()), mode_of(test::built_file(PROGRAM_PROBE)));
  EXPECT_EQ(mode_of(program_folder() / "data" / "page.txt"), 0600u);
}

// The installer killed at each step, with the one-step exchange and with the two renames: the
// program's path holds a whole program that starts (except between the two renames, where it is
// empty), and the next installer, finding what the dead one left, settles it and finishes: one
// complete folder, the new version, nothing beside it.
TEST_F(InstallRoad, AnInstallerKilledAtAnyStepIsSettledByTheNextOne) {
  // The package is laid out unpacked here, as the installer is run straight from it.
  make_program_folder(dir_ / "pkg" / "program", "0.2.0");
  fs::copy_file(test::built_file(INSTALLER_PROGRAM), dir_ / "pkg" / "vostrel-installer.run",
                fs::copy_options::overwrite_existing);
  struct Case {
    std::string step;
    std::string swap;
    std::string version_after;  // the version at the program's path once the installer is dead
  };
  // The version changes at "swapped" and not before: at "laid" the new folder is complete but
  // still beside the program. The step "aside" exists just for the renames, because an exchange
  // leaves no moment at which the path is empty.
  const Case cases[] = {
      {"lock", "exchange", "0.1.0"},    {"copy", "exchange", "0.1.0"}, {"laid", "exchange", "0.1.0"},
      {"swapped", "exchange", "0.2.0"}, {"lock", "renames", "0.1.0"},  {"copy", "renames", "0.1.0"},
      {"laid", "renames", "0.1.0"},     {"aside", "renames", "-"},     {"swapped", "renames", "0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + c.swap);
    // Removes the parent, not just the program folder, so that nothing an earlier case left beside
    // it can affect this one.
    fs::remove_all(program_folder().parent_path());
    make_program_folder(program_folder(), "0.1.0");
    const Lines probe_args = {(dir_ / "pkg" / "program").string(), program_folder().string(), lock_path().string(),
                              c.step, c.swap};
    const int killed = run(test::built_file(STOP_PROBE), probe_args);
    ASSERT_EQ(killed, 128 + SIGKILL);
    if (c.version_after == "-") {
      EXPECT_FALSE(fs::exists(program_folder())) << "killed between the two renames";
    } else {
      // A report from the case before would otherwise pass for this run's.
      fs::remove(report());
      EXPECT_EQ(run(program().string(), {"--after-kill"}), 0);
      EXPECT_EQ(read(report()), program().string() + "\nversion " + c.version_after + "\narg --after-kill\n");
    }
    // The next installer settles what the dead one left and finishes the job.
    auto cmd = command((dir_ / "pkg" / "vostrel-installer.run").string(), {"/P", "/UPDATE", "/ARGS"});
    // The installer runs from the package folder, so it is told here which folder to replace.
    platform::env_set(cmd.env, "VOSTREL_PROGRAM_FOLDER", program_folder().string());
    auto child = platform::spawn_process(cmd);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << read(app_data() / "shell-events.log");
    EXPECT_EQ(names_in(program_folder().parent_path()), Lines{"vostrel"});
    EXPECT_EQ(read(program_folder() / "version.txt"), "0.2.0");
  }
}

// Killed between the two renames, then a package that is refused: the earlier version is put back
// first, so the log's word that the installed version stays is true.
TEST_F(InstallRoad, ARefusedInstallAfterAKillLeavesTheEarlierVersionInPlace) {
  make_program_folder(dir_ / "pkg" / "program", "0.2.0");
  // Stopping at "aside" leaves the program's path empty and 0.1.0 under its "old" name.
  ASSERT_EQ(run(test::built_file(STOP_PROBE), {(dir_ / "pkg" / "program").string(), program_folder().string(),
                                               lock_path().string(), "aside", "renames"}),
            128 + SIGKILL);
  ASSERT_FALSE(fs::exists(program_folder()));
  // Done after the kill, because the stopped installer needed a complete package to get as far as
  // "aside".
  fs::remove(dir_ / "pkg" / "program" / "vostrel");
  fs::copy_file(test::built_file(INSTALLER_PROGRAM), dir_ / "pkg" / "vostrel-installer.run",
                fs::copy_options::overwrite_existing);
  auto cmd = command((dir_ / "pkg" / "vostrel-installer.run").string(), {"/P", "/R", "/UPDATE", "/ARGS", "--again"});
  platform::env_set(cmd.env, "VOSTREL_PROGRAM_FOLDER", program_folder().string());
  auto child = platform::spawn_process(cmd);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  const std::string log = read(app_data() / "shell-events.log");
  // The line is checked in two parts, its start and its end, which leaves the detail between the
  // parentheses free to change.
  EXPECT_NE(log.find("update: the installer did not replace the program (not a complete program folder: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("); the installed version stays\n"), std::string::npos) << log;
  EXPECT_EQ(names_in(program_folder().parent_path()), Lines{"vostrel"});
  auto started = test::wait_for_file(report());
  ASSERT_TRUE(started) << "the earlier program did not start again";
  EXPECT_EQ(*started, program().string() + "\nversion 0.1.0\narg --again\n");
}

// Our installer run from the unpacked package removes that folder when it is done, whatever the
// outcome; a folder it does not run from is never removed.
TEST_F(InstallRoad, TheUnpackedPackageGoesWhenTheInstallerIsDone) {
  struct Case {
    std::string what;
    bool complete_package;
    bool named;  // the package folder named is the installer's own
    int code;
  };
  // A refusal must clean up just like a success. In the last case the install succeeds, but the
  // folder named is not the one the installer runs from, so both folders have to stay.
  const Case cases[] = {
      {"installed", true, true, 0},
      {"refused", false, true, 1},
      {"another folder named", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(program_folder().parent_path());
    make_program_folder(program_folder(), "0.1.0");
    const common::Path package = dir_ / "tmp" / "vostrel-0.2.0-updater-abcdef";
    // The copy of the installer below does not overwrite, so it would throw if an earlier case had
    // left its package here.
    fs::remove_all(package);
    make_program_folder(package / "program", "0.2.0");
    if (!c.complete_package) fs::remove(package / "program" / "vostrel");
    fs::copy_file(test::built_file(INSTALLER_PROGRAM), package / "vostrel-installer.run");
    fs::create_directories(dir_ / "other");
    auto cmd = command((package / "vostrel-installer.run").string(), {"/P", "/UPDATE", "/ARGS"});
    platform::env_set(cmd.env, "VOSTREL_PROGRAM_FOLDER", program_folder().string());
    platform::env_set(cmd.env, "VOSTREL_PACKAGE_FOLDER", (c.named ? package : dir_ / "other").string());
    auto child = platform::spawn_process(cmd);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    // The package is gone exactly when it was the folder named, whatever the exit code.
    EXPECT_EQ(fs::exists(package), !c.named);
    EXPECT_TRUE(fs::exists(dir_ / "other"));
    EXPECT_EQ(read(program_folder() / "version.txt"), c.complete_package ? "0.2.0" : "0.1.0");
  }
}

}  // namespace
}  // namespace vostrel::installer
