// The program itself started where it cannot run: no display, a data home it may not write, a
// home that is missing, a data folder that others may change. Each start ends with the plain
// sentence first, the exact reason next, the exit code of its path and, for the panic, the crash
// log; where a display is named and a session bus runs, the sentence reaches the desktop too.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "entry/start_problem.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::entry {
namespace {

using platform::EnvVar;

// An ordinary account for the starts that must meet the permission bits: root passes them all.
constexpr uid_t kOrdinaryUser = 65534;

struct ProgramRun {
  int exit = -1;
  std::vector<std::string> lines;  // standard error
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Runs `prefix...` then the program with exactly `env` and answers its exit code and error lines.
ProgramRun run_program(const std::vector<EnvVar>& env, std::vector<std::string> prefix = {}) {
  platform::ProcessCommand c;
  prefix.push_back(test::built_file(VOSTREL_PROGRAM));
  c.program = prefix.front();
  c.args.assign(prefix.begin() + 1, prefix.end());
  c.env = env;
  c.stderr_mode = platform::Stdio::Pipe;
  ProgramRun run;
  auto child = platform::spawn_process(c);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return run;
  }
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stderr_pipe.get(), buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  auto status = child->wait();
  if (status && status->exited) run.exit = status->code;
  run.lines = split_lines(err);
  return run;
}

// The starts as an ordinary account would make them: as that account when the tests run as root.
std::vector<std::string> as_ordinary_user() {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOrdinaryUser), "--regid=" + std::to_string(kOrdinaryUser),
          "--clear-groups", "--"};
}

void give_to_ordinary_user(const common::Path& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser), 0) << path;
}

std::vector<EnvVar> base_env(const common::Path& runtime_dir) {
  return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"XDG_RUNTIME_DIR", runtime_dir.string()}};
}

TEST(StartProblem, EachConditionIsToldPlainlyWithItsReasonAndExitCode) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const common::Path runtime_dir = dir / "run";
  const common::Path read_only = dir / "read-only";
  const common::Path open_home = dir / "open";
  const common::Path fresh_home = dir / "fresh";
  for (const auto& folder : {runtime_dir, read_only, open_home, fresh_home}) {
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    give_to_ordinary_user(folder);
  }
  ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);
  const common::Path open_app = open_home / platform::kAppIdentifier;
  ASSERT_TRUE(std::filesystem::create_directory(open_app));
  give_to_ordinary_user(open_app);
  ASSERT_EQ(::chmod(open_app.c_str(), 0777), 0);
  const common::Path in_read_only = read_only / platform::kAppIdentifier;
  const common::Path fresh_app = fresh_home / platform::kAppIdentifier;

  struct Case {
    const char* name;
    std::vector<EnvVar> more_env;
    int exit;
    std::string sentence_start;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a data home the account may not write",
       {{"HOME", fresh_home.string()}, {"XDG_DATA_HOME", read_only.string()}},
       1,
       "Vostrel could not start because it cannot create its data folder " + in_read_only.string() + "; make sure " +
           read_only.string() + " exists and you can write to it",
       "vostrel: cannot make the app-data folder " + in_read_only.string() + " (mkdir " + in_read_only.string() +
           ": Permission denied)"},
      {"a home that is missing and cannot be made",
       {{"HOME", (read_only / "gone").string()}},
       1,
       "Vostrel could not start because it cannot create its data folder " +
           (read_only / "gone/.local/share").string() + "/" + platform::kAppIdentifier,
       "vostrel: cannot make the app-data folder " + (read_only / "gone/.local/share").string() + "/" +
           platform::kAppIdentifier + " (mkdir " + (read_only / "gone").string() + ": Permission denied)"},
      {"a data folder other accounts may write",
       {{"HOME", fresh_home.string()}, {"XDG_DATA_HOME", open_home.string()}},
       1,
       "Vostrel could not start because other accounts could change its data folder " + open_app.string() +
           "; make it a real folder (not a link) that you own and only you can write (chmod 700), then start "
           "Vostrel again.",
       "vostrel: refusing to start: the app-data folder " + open_app.string() +
           " is writable by other users (mode 0777)"},
      {"no display",
       {{"HOME", fresh_home.string()}, {"XDG_DATA_HOME", fresh_home.string()}},
       101,
       "Vostrel could not start because it found no desktop display to show its windows on; start it from your "
       "desktop session.",
       "vostrel: no display to open: neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvVar> env = base_env(runtime_dir);
    env.insert(env.end(), c.more_env.begin(), c.more_env.end());
    const ProgramRun run = run_program(env, as_ordinary_user());
    EXPECT_EQ(run.exit, c.exit);
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_TRUE(run.lines[0].starts_with(c.sentence_start)) << run.lines[0];
    EXPECT_TRUE(run.lines[0].ends_with(".")) << run.lines[0];
    EXPECT_EQ(run.lines[1], c.reason);
  }

  // Nothing was made where the account may not write, nothing written in the open folder.
  EXPECT_FALSE(common::path_exists_nofollow(in_read_only));
  EXPECT_FALSE(common::path_exists_nofollow(read_only / "gone"));
  EXPECT_TRUE(std::filesystem::is_empty(open_app));
  // Without a display the start was logged and the panic that ended it is in the crash log.
  const auto events = common::read_file(fresh_app / "shell-events.log");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find(" start, pid "), std::string::npos);
  const auto crash = common::read_file(fresh_app / "shell-crash.log");
  ASSERT_TRUE(crash);
  EXPECT_TRUE(crash->starts_with("panicked at ")) << *crash;
  EXPECT_TRUE(crash->ends_with(":\nno display to open: neither DISPLAY nor WAYLAND_DISPLAY is set\n")) << *crash;
}

// On a session bus with a notification service: the notice when a display is named, none without.
TEST(StartProblem, TheSentenceReachesTheDesktopWhereADisplayIsNamed) {
  for (const bool display_named : {true, false}) {
    SCOPED_TRACE(display_named ? "display named" : "no display named");
    test::TempDir dir;
    const common::Path runtime_dir = dir / "run";
    const common::Path home = dir / "home";
    const common::Path app = home / platform::kAppIdentifier;
    ASSERT_TRUE(std::filesystem::create_directories(app));
    ASSERT_TRUE(std::filesystem::create_directory(runtime_dir));
    ASSERT_EQ(::chmod(runtime_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    std::vector<EnvVar> env = base_env(runtime_dir);
    env.push_back({"HOME", home.string()});
    env.push_back({"XDG_DATA_HOME", home.string()});
    // The folder is refused before any display is opened: a display that is only named will do.
    if (display_named) env.push_back({"DISPLAY", ":93"});
    const common::Path report = dir / "notices.json";

    const ProgramRun run = run_program(
        env, {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", NOTIFICATION_SERVICE, report.string(), "", "--"});
    EXPECT_EQ(run.exit, 1);
    const auto text = common::read_file(report);
    ASSERT_TRUE(text);
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << *text;
    EXPECT_EQ(json["exit"], 1);
    const auto& notices = json["notices"];
    if (!display_named) {
      EXPECT_TRUE(notices.empty()) << notices.dump();
      continue;
    }
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["summary"], kStartProblemTitle);
    // The bus daemon writes on the same standard error; the program's sentence is the one it printed.
    const auto sentence = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
      return line.starts_with("Vostrel could not start");
    });
    ASSERT_NE(sentence, run.lines.end());
    EXPECT_EQ(notices[0]["body"], *sentence + "\nrefusing to start: the app-data folder " + app.string() +
                                      " is writable by other users (mode 0777)");
  }
}

}  // namespace
}  // namespace vostrel::entry
