// The install with the installer start and the process end stood in for: the digest checked
// again, the kept copy of the marked program folder only, the pending record, the order of the
// log line, the sidecar stop and the launch, and every way the install does not happen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_folder.hpp"
#include "update/pending_update.hpp"
#include "update/staging.hpp"
#include "update/update_install.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The mask 07777 drops the file type bits, so a regular file made with 0755 compares equal to
// 0755u. lstat looks at the entry itself, so a link would report its own mode and not its
// target's. A failed lstat gives 0, which matches none of the modes expected below, so a file
// missing from the copy fails its check.
mode_t mode_of(const common::Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Subfolders
// are named but not entered. A folder that cannot be opened sets ec and gives an empty list, which
// then shows up as a failed comparison with the expected names.
std::vector<std::string> names_in(const common::Path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// gtest makes a new fixture for each TEST_F, so folders, events_ and start_fails_ do not carry
// over between tests. They do carry over between the cases looped inside one test, which is why
// those loops clear, restage or reset before the next case.
class Install : public ::testing::Test {
 protected:
  // Lays out an installed program under prefix() and a separate app-data folder with one staged
  // package. A failed ASSERT here ends the set-up, and gtest then skips the test body, so no test
  // runs on half a layout.
  void SetUp() override {
    fs::create_directories(program_folder() / "data");
    ASSERT_TRUE(common::write_file(program(), "old program", 0755));
    // The marker is empty; what counts is that it is there as a regular file. The cases below
    // expect a refusal when it is missing or is a link.
    ASSERT_TRUE(common::write_file(program_folder() / "vostrel-program-folder", ""));
    // 0640 differs from the program's 0755, so a copy that gave one default mode to its files
    // would fail one of the two mode checks.
    ASSERT_TRUE(common::write_file(program_folder() / "data" / "page.txt", "page", 0640));
    // A link out of the program folder. A copy that followed it would pull in a system folder, so
    // the first test expects the kept copy to have no entry for it.
    fs::create_symlink("/etc", program_folder() / "etc-link");
    fs::create_directories(app_data());
    // The package: a ZIP with our installer at its top level, staged as the check stages it.
    fs::create_directories(dir_ / "pkg");
    ASSERT_TRUE(common::write_file(dir_ / "pkg" / "vostrel-installer.run", "#!/bin/sh\n", 0755));
    // zip runs inside pkg so that the installer's entry has no folder in front of it, and
    // package.zip lands beside pkg, outside what is being packed. The machine needs the zip tool:
    // a non-zero exit ends the set-up.
    ASSERT_EQ(test::run_shell("cd '" + (dir_ / "pkg").string() + "' && zip -qr ../package.zip ."), 0);
    package_ = common::read_file(dir_ / "package.zip").value();
    auto staged = stage_update_package(app_data(), "0.2.0", package_);
    ASSERT_TRUE(staged);
    record_.update.app_name = "vostrel";
    record_.update.version = "0.2.0";
    record_.update.executable_args = {program().string(), "--minimized"};
    record_.package_path = *staged;
    // The digest comes from the bytes in memory, not from the staged file, so a later change to
    // the staged file no longer matches the record.
    record_.package_sha256 = common::sha256(package_);
    fs::create_directories(dir_ / "tmp");
  }

  common::Path prefix() const { return dir_ / "prefix"; }
  common::Path program_folder() const { return prefix() / "lib" / "vostrel"; }
  common::Path program() const { return program_folder() / "vostrel"; }
  common::Path app_data() const { return dir_ / "data" / "com.vostrox.shell"; }
  // Asks the update code for the path, so the tests look where the install writes. The same
  // function is called with another folder when a case moves the app data.
  common::Path pending() const { return pending_update_path(app_data()); }

  InstallSteps steps() {
    InstallSteps s;
    s.program = program();
    s.stop_sidecar = [this] { events_.push_back("sidecar stopped"); };
    s.restart = [this] { events_.push_back("restart"); };
    s.log = [this](std::string_view line) { events_.push_back("log " + std::string(line)); };
    s.launch.temp_root = dir_ / "tmp";
    // The event is recorded before the failure is decided, so a failed start still shows in the
    // list. Only the installer's file name is recorded, so the expected lines need not know which
    // folder it was started from.
    s.launch.start = [this](const InstallerLaunch& launch, const common::Path& folder) -> common::IoResult<void> {
      events_.push_back("start " + fs::path(launch.program).filename().string() + " " + launch.args.front() + " for " +
                        folder.string());
      if (start_fails_) return common::io_fail(common::IoErrorKind::NotFound, "gone");
      return {};
    };
    // A real process end would not come back, but this one returns. The code after it therefore
    // runs, and a launch that works shows "end 0" followed by "restart".
    s.launch.end_process = [this](int code) { events_.push_back("end " + std::to_string(code)); };
    return s;
  }

  // The install did not happen: nothing kept, no record, the line, a restart.
  void expect_not_installed(const std::string& why) {
    // The whole list is compared, so a sidecar stop or an installer start would fail this check as
    // well. It fits only runs with 0.1.0 as the running version and the app data in app_data(),
    // since the paths below are built from those.
    EXPECT_EQ(events_, (Lines{"log " + std::string(kInstallDidNotHappen), "restart"})) << why;
    EXPECT_FALSE(fs::exists(pending())) << why;
    EXPECT_FALSE(fs::exists(kept_copy_path(app_data(), "0.1.0"))) << why;
  }

  test::TempDir dir_;
  std::string package_;
  ReadyUpdateRecord record_;
  Lines events_;
  // Read when start is called, not when steps() builds the lambda, so a test may set it before or
  // after making the steps.
  bool start_fails_ = false;
};

// The working path from end to end. The two file contents, the two modes and the missing link
// together show that the kept copy matches the program folder, apart from links.
TEST_F(Install, KeepsACopyWritesTheRecordStopsTheSidecarThenLaunches) {
  ReadyUpdate ready;
  ready.store(record_);
  install_ready_update(ready, "0.1.0", app_data(), steps());
  EXPECT_EQ(events_, (Lines{"log update: installing 0.2.0 over 0.1.0", "sidecar stopped",
                            "start vostrel-installer.run /P for " + program_folder().string(), "end 0", "restart"}));
  // value_or("") turns a missing record into a failed comparison instead of an exception.
  EXPECT_EQ(common::read_file(pending()).value_or(""), pending_update_text("0.1.0", "0.2.0", 0));
  EXPECT_FALSE(ready.take()) << "the install takes the update out";
  const common::Path kept = kept_copy_path(app_data(), "0.1.0");
  // The path is written out in full here, so a change of layout is noticed; the other checks get
  // it from kept_copy_path. The copy is filed under the version being replaced, 0.1.0, not under
  // the new one.
  EXPECT_EQ(kept, app_data() / "update-rollback" / "0.1.0" / "app");
  EXPECT_EQ(names_in(kept), (Lines{"data", "vostrel", "vostrel-program-folder"})) << "links are not copied";
  EXPECT_EQ(common::read_file(kept / "vostrel").value_or(""), "old program");
  EXPECT_EQ(mode_of(kept / "vostrel"), 0755u);
  EXPECT_EQ(mode_of(kept / "data" / "page.txt"), 0640u);
  EXPECT_EQ(common::read_file(kept / "data" / "page.txt").value_or(""), "page");
}

// Three ways for the staged file to differ from what was checked earlier. In each of them the
// record itself is left as it was, so the refusal has to come from looking at the file again at
// install time.
TEST_F(Install, AStagedPackageThatChangedIsNeverInstalled) {
  struct Case {
    std::string what;
    std::function<void(const common::Path&)> change;
  };
  const Case cases[] = {
      {"one byte changed",
       [](const common::Path& p) {
         std::string bytes = common::read_file(p).value();
         // Flips the lowest bit of the middle byte. The length stays the same, so a check of the
         // size alone would not notice.
         bytes[bytes.size() / 2] ^= 1;
         ASSERT_TRUE(common::write_file(p, bytes));
       }},
      {"deleted", [](const common::Path& p) { fs::remove(p); }},
      {"replaced by a link to the same bytes",
       [this](const common::Path& p) {
         fs::remove(p);
         // The link leads to bytes with the right digest, so comparing digests through it would
         // succeed. The refusal must come from the staged path being a link.
         fs::create_symlink(dir_ / "package.zip", p);
       }},
  };
  for (const auto& c : cases) {
    events_.clear();
    // Undoes the case before: the changed, deleted or linked file gives way to a whole package at
    // the path the record names.
    ASSERT_TRUE(stage_update_package(app_data(), "0.2.0", package_));
    c.change(record_.package_path);
    ReadyUpdate ready;
    ready.store(record_);
    install_ready_update(ready, "0.1.0", app_data(), steps());
    expect_not_installed(c.what);
  }
}

// Each case spoils one input and leaves the others good. All must end the same way: the refusal
// line, a restart, no pending record and no kept copy.
TEST_F(Install, OnlyTheProgramsOwnFolderIsInstalledOver) {
  struct Case {
    std::string what;
    // The arguments are references because a case may change the steps, the running version or the
    // app-data folder that the loop then passes on.
    std::function<void(InstallSteps&, std::string& from, common::Path& data)> arrange;
  };
  const Case cases[] = {
      {"program in a shared folder without the marker",
       [this](InstallSteps& s, std::string&, common::Path&) {
         fs::create_directories(prefix() / "bin");
         ASSERT_TRUE(common::write_file(prefix() / "bin" / "vostrel", "x", 0755));
         // The program exists and is executable, so the missing marker in bin is what sets this
         // folder apart from the good one.
         s.program = prefix() / "bin" / "vostrel";
       }},
      {"marker is a link",
       [this](InstallSteps&, std::string&, common::Path&) {
         fs::remove(program_folder() / "vostrel-program-folder");
         // The link's target exists, so a check that follows links would take it for a marker.
         fs::create_symlink(dir_ / "package.zip", program_folder() / "vostrel-program-folder");
       }},
      {"app-data folder inside the program folder",
       [this](InstallSteps&, std::string&, common::Path& data) {
         // Two levels below the program folder, so looking at the direct parent alone would miss
         // it.
         data = program_folder() / "data" / "com.vostrox.shell";
         fs::create_directories(data);
         ASSERT_TRUE(stage_update_package(data, "0.2.0", package_));
       }},
      {"app-data folder is the program folder",
       [this](InstallSteps&, std::string&, common::Path& data) {
         // The boundary case: the two folders are equal. PathWithin below likewise counts a folder
         // as within itself.
         data = program_folder();
         ASSERT_TRUE(stage_update_package(data, "0.2.0", package_));
       }},
      {"running version fails the version rule", [](InstallSteps&, std::string& from, common::Path&) { from = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    InstallSteps s = steps();
    std::string from = "0.1.0";
    common::Path data = app_data();
    c.arrange(s, from, data);
    ReadyUpdate ready;
    ready.store(record_);
    install_ready_update(ready, from, data, s);
    EXPECT_EQ(events_, (Lines{"log " + std::string(kInstallDidNotHappen), "restart"}));
    // Uses data rather than app_data(), since two of the cases move the folder.
    EXPECT_FALSE(fs::exists(pending_update_path(data)));
    EXPECT_FALSE(fs::exists(kept_copy_path(data, "0.1.0")));
    // For the case with an empty running version, a copy would be filed under the empty name,
    // which the check for 0.1.0 would not see.
    EXPECT_FALSE(fs::exists(kept_copy_path(data, "")));
    // Put the marker back for the next case.
    fs::remove(program_folder() / "vostrel-program-folder");
    // The link case left a link here. The remove above takes away the link and not its target, so
    // this write makes a regular file and leaves package.zip alone.
    ASSERT_TRUE(common::write_file(program_folder() / "vostrel-program-folder", ""));
  }
}

// Installs 1.3.0 over 1.2.0 with four versions, a text file and a link already in the rollback
// folder. Only the folders named for those two versions may remain.
TEST_F(Install, OnlyThisInstallsVersionsStayInTheRollbackFolder) {
  const common::Path rollback = app_data() / "update-rollback";
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
    fs::create_directories(rollback / v / "app");
    // Marks each old copy, so a copy made anew can be told from one that was left in place.
    ASSERT_TRUE(common::write_file(rollback / v / "app" / "stale", "stale"));
  }
  ASSERT_TRUE(common::write_file(rollback / "restore-failed.txt", "16"));
  fs::create_symlink(dir_ / "tmp", rollback / "a-link");
  ASSERT_TRUE(stage_update_package(app_data(), "1.3.0", package_));
  record_.update.version = "1.3.0";
  // Set-up staged the package as 0.2.0, so the record must point at the one just staged as 1.3.0.
  // The bytes are the same, so the digest in the record still holds.
  record_.package_path = app_data() / "update-staging" / "1.3.0" / "update.bin";
  ReadyUpdate ready;
  ready.store(record_);
  install_ready_update(ready, "1.2.0", app_data(), steps());
  EXPECT_EQ(names_in(rollback), (Lines{"1.2.0", "1.3.0"}));
  EXPECT_TRUE(fs::exists(dir_ / "tmp")) << "a link is removed as a link";
  // 1.2.0's copy is made anew: the stale file is gone.
  EXPECT_EQ(names_in(rollback / "1.2.0" / "app"), (Lines{"data", "vostrel", "vostrel-program-folder"}));
  EXPECT_EQ(events_.front(), "log update: installing 1.3.0 over 1.2.0");
}

// Unlike the refusals checked by expect_not_installed, this one comes after the copy was made, so
// the copy is expected to stay and the checks are spelled out here.
TEST_F(Install, ARecordThatCannotBeWrittenKeepsTheCopyAndRestarts) {
  // Makes the record's path a folder with something in it, so a file can neither be written there
  // nor renamed over it.
  fs::create_directories(pending() / "in-the-way");
  ReadyUpdate ready;
  ready.store(record_);
  install_ready_update(ready, "0.1.0", app_data(), steps());
  // There is no "installing" line and no sidecar stop, so the record is written before both of
  // them. A failed write leaves the sidecar running until the restart.
  EXPECT_EQ(events_, (Lines{"log " + std::string(kInstallDidNotHappen), "restart"}));
  EXPECT_TRUE(fs::exists(kept_copy_path(app_data(), "0.1.0") / "vostrel"));
}

TEST_F(Install, ALaunchThatFailsAfterTheSidecarStoppedStillRestarts) {
  start_fails_ = true;
  ReadyUpdate ready;
  ready.store(record_);
  install_ready_update(ready, "0.1.0", app_data(), steps());
  EXPECT_EQ(events_, (Lines{"log update: installing 0.2.0 over 0.1.0", "sidecar stopped",
                            "start vostrel-installer.run /P for " + program_folder().string(),
                            "log " + std::string(kInstallDidNotHappen), "restart"}));
  // The record is written before the sidecar stops, so it existed when the start failed. Finding
  // none here means the failed launch took it away again, and the next run sees no install under
  // way.
  EXPECT_FALSE(fs::exists(pending()));
}

// Calls install_staged_update directly, which returns the reason. install_ready_update turns most
// of these failures into the same log line and a restart, so the reason cannot be told from
// events_.
TEST_F(Install, TheRefusalSaysWhyNothingWasStarted) {
  struct Case {
    std::string what;
    std::function<void(InstallSteps&, std::string& from, common::Path& data)> arrange;
    InstallRefusal refusal;
  };
  const Case cases[] = {
      {"one byte of the package changed",
       [this](InstallSteps&, std::string&, common::Path&) {
         std::string bytes = common::read_file(record_.package_path).value();
         bytes[bytes.size() / 2] ^= 1;
         ASSERT_TRUE(common::write_file(record_.package_path, bytes));
       },
       InstallRefusal::PackageChanged},
      {"package deleted", [this](InstallSteps&, std::string&, common::Path&) { fs::remove(record_.package_path); },
       InstallRefusal::PackageUnreadable},
      {"running version fails the version rule", [](InstallSteps&, std::string& from, common::Path&) { from = ""; },
       InstallRefusal::BadRunningVersion},
      {"program in a shared folder without the marker",
       [this](InstallSteps& s, std::string&, common::Path&) {
         fs::create_directories(prefix() / "bin");
         ASSERT_TRUE(common::write_file(prefix() / "bin" / "vostrel", "x", 0755));
         s.program = prefix() / "bin" / "vostrel";
       },
       InstallRefusal::NotMarkedFolder},
      {"app-data folder inside the program folder",
       [this](InstallSteps&, std::string&, common::Path& data) {
         data = program_folder() / "data" / "com.vostrox.shell";
         fs::create_directories(data);
       },
       InstallRefusal::AppDataInsideProgram},
      {"pending record in the way",
       [this](InstallSteps&, std::string&, common::Path&) { fs::create_directories(pending() / "in-the-way"); },
       InstallRefusal::PendingRecordFailed},
      {"launch fails", [this](InstallSteps&, std::string&, common::Path&) { start_fails_ = true; },
       InstallRefusal::LaunchFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_fails_ = false;
    // The case with a record in the way leaves a folder with content at this path, which
    // fs::remove would refuse to delete.
    fs::remove_all(pending());
    ASSERT_TRUE(stage_update_package(app_data(), "0.2.0", package_));
    InstallSteps s = steps();
    std::string from = "0.1.0";
    common::Path data = app_data();
    c.arrange(s, from, data);
    const auto installed = install_staged_update(record_, from, data, s);
    // Stops the test before error() is read, since an expected that holds a value has no error to
    // read.
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.refusal);
  }
  start_fails_ = false;
  fs::remove_all(pending());
  EXPECT_TRUE(install_staged_update(record_, "0.1.0", app_data(), steps()).has_value()) << "a launch that returns";
}

// A program folder this user cannot replace: nothing is kept, recorded, stopped or started, and
// the log says which folder needs write access before the install's own line.
TEST_F(Install, AProgramFolderThisUserCannotReplaceIsNotTouched) {
  // Replacing the program folder means adding and renaming entries in its parent, so write access
  // to lib decides, even when the program folder itself is writable.
  const common::Path lib = prefix() / "lib";
  test::UnwritableFolder unwritable(lib);
  // Some users, such as root, can write whatever the mode bits say. The test cannot make its point
  // there, so it is skipped with the reason.
  if (!unwritable.refused().empty()) GTEST_SKIP() << "no unwritable folder here: " << unwritable.refused();
  ReadyUpdate ready;
  ready.store(record_);
  install_ready_update(ready, "0.1.0", app_data(), steps());
  // An ASSERT, because the next lines index into events_ and would read past the end of a shorter
  // list.
  ASSERT_EQ(events_.size(), 3u);
  // Only the start of the line is compared; the text inside the brackets is left open.
  EXPECT_TRUE(events_[0].starts_with("log update: Updates need write access to " + lib.string() + " (")) << events_[0];
  EXPECT_EQ(events_[1], "log " + std::string(kInstallDidNotHappen));
  EXPECT_EQ(events_[2], "restart");
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(kept_copy_path(app_data(), "0.1.0")));
  EXPECT_EQ(install_staged_update(record_, "0.1.0", app_data(), steps()).error(), InstallRefusal::FolderNotReplaceable);
}

// With nothing stored there is not even a restart, unlike a refused install, which logs its line
// and restarts.
TEST_F(Install, NothingWaitingDoesNothing) {
  ReadyUpdate ready;
  install_ready_update(ready, "0.1.0", app_data(), steps());
  EXPECT_TRUE(events_.empty());
}

// "/a/bc" begins with the text "/a/b" but is not inside it, so comparing plain strings would be
// wrong. "/a/x/../b/c" counts as inside because it comes down to "/a/b/c", and a slash at the end
// of the folder makes no difference.
TEST(PathWithin, PartByPart) {
  struct Case {
    std::string path, folder;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b/c", "/a/b", true},      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/a/b/c", "/a/b/", true}, {"/a/x/../b/c", "/a/b", true}, {"/x/b", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace vostrel::update
