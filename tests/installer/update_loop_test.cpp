// The whole update loop with real processes in a temporary installed prefix: version 0.1.0
// installs 0.2.0 through our installer; 0.2.0 starts, its first-launch check fails (the runtime
// stand-in's "update-health" exits 1), it rolls itself back and ends; the restore helper puts 0.1.0
// back and starts it; 0.1.0 runs again, and the rules of the next update check never offer 0.2.0.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/url.hpp"
#include "platform/process.hpp"
#include "program_folders.hpp"
#include "support/runtime_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "update/pending_update.hpp"
#include "update/ready_update.hpp"
#include "update/staging.hpp"
#include "update/update_install.hpp"
#include "update/update_status.hpp"

namespace vostrel::installer {
namespace {

namespace fs = std::filesystem;
using namespace test_folders;

// Both the parsed address of the release and the "url" text of the manifest in offered() come from
// this one constant, so the two can't disagree. It serves for 0.2.1 as well, although its path
// says 0.2.0.
constexpr const char* kDownload = "https://updates.vostrel-shell.net/releases/0.2.0/package.zip";

// The loop probe as the program of a version: the folder as an install lays it down.
void make_version(const common::Path& folder, const std::string& version) {
  make_program_folder(folder, version);
  // The probe is copied after the folder is made and may overwrite, so it takes the place of a
  // "vostrel" already there; without the option copy_file would throw on an existing file.
  fs::copy_file(test::built_file(UPDATE_LOOP_PROBE), folder / "vostrel", fs::copy_options::overwrite_existing);
}

// Counts matches that don't overlap, since each search starts behind the last match: "aa" is found
// once in "aaa". The part must not be empty, or the search would stay at the same place for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Puts one made-up release through the update rules with no ready update waiting, so that the
// answer depends on the version and on what app_data remembers about it.
update::RulesVerdict offered(const std::string& version, const common::Path& app_data) {
  update::updater::Update release;
  release.version = version;
  release.download_url = *common::parse_url(kDownload);
  const common::Json manifest{{"version", version}, {"url", kDownload}, {"signature", "s"}};
  update::ReadyUpdate nothing_waits;
  auto verdict = update::apply_ready_update_rules(release, manifest, app_data, nothing_waits, {});
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value. An
  // error therefore marks the test as failed here and goes on as NoUpdate.
  EXPECT_TRUE(verdict);
  return verdict ? *verdict : update::RulesVerdict::NoUpdate;
}

TEST(UpdateLoop, AVersionThatFailsItsFirstLaunchCheckIsRolledBackAndNeverOfferedAgain) {
  test::StandIn runtime;
  runtime.script({{"update-health", {{"exit", 1}}}});
  const common::Path app_data = runtime.data_dir();
  test::TempDir dir;
  // These folders back XDG_RUNTIME_DIR, XDG_DATA_HOME and TMPDIR further down, which keeps the
  // processes out of the user's own folders. The helper's log is read from the one below "share".
  for (const char* d : {"run", "share/com.vostrox.shell", "tmp"}) fs::create_directories(dir / d);
  const common::Path folder = dir / "prefix" / "lib" / "vostrel";
  const common::Path program = folder / "vostrel";
  const common::Path report = dir / "starts";
  make_version(folder, "0.1.0");
  // A file that only the old folder has: its return, together with the absence of "only-0.2.0",
  // shows that the whole folder was put back and not just the program.
  ASSERT_TRUE(common::write_file(folder / "only-0.1.0", "old"));
  // The starting point for the last check: without it, a NoUpdate at the end could have a cause
  // other than the failed launch.
  ASSERT_EQ(offered("0.2.0", app_data), update::RulesVerdict::GoOn) << "0.2.0 is offered before it failed";

  // The signed package's content: our installer at the top, 0.2.0 below "program".
  const common::Path pkg = dir / "pkg";
  make_version(pkg / "program", "0.2.0");
  ASSERT_TRUE(common::write_file(pkg / "program" / "only-0.2.0", "new"));
  fs::copy_file(test::built_file(INSTALLER_PROGRAM), pkg / "vostrel-installer.run");
  // zip runs inside the folder so that the names in the archive start at the installer and
  // "program", without a leading "pkg/".
  ASSERT_EQ(test::run_shell("cd '" + pkg.string() + "' && zip -qry ../package.zip ."), 0);
  const std::string package = common::read_file(dir / "package.zip").value_or("");
  auto staged = update::stage_update_package(app_data, "0.2.0", package);
  ASSERT_TRUE(staged);

  platform::ProcessCommand install;
  install.program = program.string();
  // Four arguments make argc 5 in the probe, which is the count its main asks for before it
  // installs. The hash is taken from the same bytes that were staged.
  install.args = {"--install-update", app_data.string(), staged->string(),
                  common::to_hex_lower(common::sha256(package))};
  install.env = platform::inherited_environment();
  // The later starts read the PROBE_ variables from their environment too, so these have to pass
  // from process to process. The bus address names a socket that the test never creates.
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"XDG_DATA_HOME", (dir / "share").string()},
           {"TMPDIR", (dir / "tmp").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
           {"PROBE_REPORT", report.string()},
           {"PROBE_RUNTIME_ROOT", runtime.root().string()},
           {"PROBE_APP_DATA", app_data.string()}})
    platform::env_set(install.env, name, value);
  install.stderr_mode = platform::Stdio::Inherit;
  auto installing = platform::spawn_process(install);
  ASSERT_TRUE(installing);
  // This waits for the first process only. The later ones aren't children of the test, so their
  // progress is followed through the report file.
  auto installed = installing->wait();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->success()) << "0.1.0 ends with 0 once our installer has started";

  // 0.1.0 installs, 0.2.0 starts and fails its check, 0.1.0 starts again from the same path.
  const std::string last = "start 0.1.0\n";
  // The first start also begins with "start 0.1.0", but arguments follow it, so only a start
  // without arguments can end the text with this line. The count of three makes sure that 0.2.0
  // ran in between.
  auto starts = test::wait_for_file_text(
      report, [&](const std::string& t) { return t.ends_with(last) && count_of(t, "start ") == 3; },
      std::chrono::seconds(150));
  ASSERT_TRUE(starts) << common::read_file(report).value_or("<no start>");
  EXPECT_EQ(*starts, "start 0.1.0 " + install.args[0] + " " + install.args[1] + " " + install.args[2] + " " +
                         install.args[3] + "\nstart 0.2.0 --minimized\nstart 0.1.0\n");

  EXPECT_EQ(names_in(folder),
            (Lines{"data", "only-0.1.0", "version.txt", "vostrel", "vostrel-installer", "vostrel-program-folder"}));
  EXPECT_EQ(read(folder / "version.txt"), "0.1.0");
  // The program folder is alone in its parent, so neither the swap nor the restore has left a
  // second folder behind.
  EXPECT_EQ(names_in(folder.parent_path()), Lines{"vostrel"});
  EXPECT_FALSE(fs::exists(update::pending_update_path(app_data)));
  EXPECT_FALSE(fs::exists(app_data / "update-rollback" / "restore-failed.txt"));
  auto bad = update::read_bad_versions(app_data);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, update::BadVersions{"0.2.0"});
  EXPECT_EQ(offered("0.2.0", app_data), update::RulesVerdict::NoUpdate) << "0.2.0 is never offered again";
  // Only the version that failed is barred; a later one still passes the rules.
  EXPECT_EQ(offered("0.2.1", app_data), update::RulesVerdict::GoOn);

  const auto commands = runtime.supervisor_commands();
  // These two look for the commands anywhere in the list and don't check which came first.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "update-health --version 0.2.0 --wait 120"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "update-health --version 0.2.0 --mark-bad"), commands.end());
  const std::string shell_log = read(app_data / "shell-events.log");
  EXPECT_EQ(count_of(shell_log, " update: installing 0.2.0 over 0.1.0\n"), 1u) << shell_log;
  EXPECT_EQ(count_of(shell_log, " update: 0.2.0 failed its first-launch check; restoring 0.1.0\n"), 1u) << shell_log;
  // The helper's line is expected in a different log from the shell's, the one below
  // XDG_DATA_HOME.
  const std::string helper_log = read(dir / "share" / "com.vostrox.shell" / "shell-events.log");
  EXPECT_EQ(count_of(helper_log, " update: the earlier version is back in place\n"), 1u) << helper_log;
}

}  // namespace
}  // namespace vostrel::installer
