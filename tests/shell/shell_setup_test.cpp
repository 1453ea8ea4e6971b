// The shell's setup step on its own: folders, the restore note, secrets and the wizard init script
// (run in Node), the stale UI secret, the setup-service port probe and the shared state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stop_token>

#include "common/event_log.hpp"
#include "common/io.hpp"
#include "context/app_config.hpp"
#include "platform/app/headless.hpp"
#include "platform/process.hpp"
#include "shell/shell_setup.hpp"
#include "sidecar/gate_script.hpp"
#include "sidecar/ui_activity.hpp"
#include "sidecar/ui_gate.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;
using test::TempDir;

// The event log of this test program: one file for the whole run, as the path is fixed once.
const common::Path& event_log_file() {
  static const common::Path path = [] {
    common::Path p = fs::temp_directory_path() / ("vostrel-shell-setup-events-" + std::to_string(::getpid()) + ".log");
    fs::remove(p);
    common::set_event_log_path(p);
    return p;
  }();
  return path;
}

std::string event_log_text() { return common::read_file(event_log_file()).value_or(std::string()); }

void write(const common::Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A listening socket on a free loopback port, held while the object lives.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback port to hold";
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

std::uint16_t released_port() {
  HeldPort held;
  return held.port;
}

// A started application without hooks, and the setup step's surroundings in a folder of its own.
struct Step {
  TempDir root{"vostrel-shell-setup"};
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::optional<app::App> application;
  std::vector<std::string> notes;
  std::vector<std::string> started;  // the worker threads, in start order; their bodies kept here
  std::vector<WorkerBody> bodies;
  SetupEnvironment env;

  Step() {
    (void)event_log_file();
    fs::create_directories(root / "data");
    auto built = app::AppBuilder().build(backend);
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    application = *built;
    application->start({});
    env.app_data_dir = [this]() -> std::expected<common::Path, std::string> { return root / "data"; };
    env.profile_dir = [this]() -> std::optional<common::Path> { return root / "home"; };
    env.setup_service_port = released_port();
    env.print_to_stderr = [this](std::string_view text) { notes.emplace_back(text); };
    env.start_worker = [this](std::string_view which, WorkerBody body) {
      started.emplace_back(which);
      bodies.push_back(std::move(body));
    };
  }
  common::Path data() const { return root / "data"; }
  std::expected<SetupOutcome, std::string> run(common::Path product_root = "/opt/vostrel/runtime") {
    SetupInputs inputs{std::move(product_root), {}, {}};
    return setup_main_app(inputs, *application, env);
  }
};

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupPaths, VerbatimPrefixIsStrippedOnlyWhereItMarksALocalPath) {
  const struct {
    std::string given, expected;
  } cases[] = {
      {R"(\\?\C:\Data)", R"(C:\Data)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(C:\Data)", R"(C:\Data)"},
      {R"(\\?\)", ""},
      {R"(\\?\UNCx)", "UNCx"},
      {"/home/user/.local/share/com.vostrox.shell", "/home/user/.local/share/com.vostrox.shell"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(strip_verbatim_prefix(common::Path(c.given)).string(), c.expected);
  }
}

TEST(ShellSetupPaths, FoldersOfTheStateComeWithoutThePrefix) {
  Step s;
  auto outcome = s.run(R"(\\?\C:\Runtime)");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->paths.root.string(), R"(C:\Runtime)");
  EXPECT_EQ(outcome->paths.data_dir, s.data());
  ASSERT_TRUE(outcome->context);
  auto state = outcome->context->state;
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sidecar.paths.root, outcome->paths.root);
  EXPECT_EQ(state->sidecar.paths.data_dir, outcome->paths.data_dir);
}

TEST(ShellSetupPaths, NoAppDataFolderFailsTheStepWithTheResolversError) {
  Step s;
  s.env.app_data_dir = []() -> std::expected<common::Path, std::string> {
    return std::unexpected(std::string("no home"));
  };
  EXPECT_EQ(s.run(), std::unexpected(std::string("no home")));
}

TEST(ShellSetupPaths, WizardShowsUnlessARegularSetupDoneFileExists) {
  const struct {
    const char* name;
    std::function<void(const common::Path&)> arrange;
    bool shows;
  } cases[] = {
      {"nothing", [](const common::Path&) {}, true},
      {"regular file", [](const common::Path& d) { write(d / "setup.done", ""); }, false},
      {"folder", [](const common::Path& d) { fs::create_directories(d / "setup.done"); }, true},
      {"link to nowhere", [](const common::Path& d) { fs::create_symlink(d / "missing", d / "setup.done"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    c.arrange(s.data());
    EXPECT_EQ(wizard_should_show(s.data()), c.shows);
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->plan.show_wizard, c.shows);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupUpdateCount, EachStartOfTheInstalledVersionIsCountedAndHandedOn) {
  const std::string running(context::kVersionText);
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<update::PendingUpdate> handed_on;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"no record", std::nullopt, std::nullopt, std::nullopt},
      {"second start", R"({"from":"0.0.9","to":")" + running + R"(","tries":1})",
       update::PendingUpdate{"0.0.9", running, 2}, update::pending_update_text("0.0.9", running, 2)},
      // Counted to 4, then rolled back: the record is gone (the rollback's own tests are in
      // tests/shell/update).
      {"fourth start", R"({"from":"0.0.9","to":")" + running + R"(","tries":3})",
       update::PendingUpdate{"0.0.9", running, 4}, std::nullopt},
      {"another version's record", R"({"from":"0.0.8","to":"0.0.9","tries":1})",
       update::PendingUpdate{"0.0.8", "0.0.9", 1}, R"({"from":"0.0.8","to":"0.0.9","tries":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    const common::Path record = s.data() / "update-staging" / "pending.json";
    if (c.record) write(record, *c.record);
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->pending_update, c.handed_on);
    if (c.after) EXPECT_EQ(common::read_file(record).value_or(""), *c.after);
    else EXPECT_FALSE(fs::exists(record));
  }
}

TEST(ShellSetupRestoreNote, ReadableNoteIsLoggedTrimmedOnOneLineThenDeleted) {
  const std::string head = "update: the restore of the earlier version did not finish (restore code ";
  const std::string tail = "); install Vostrel again from the website";
  const std::string replaced = "\xEF\xBF\xBD";
  const std::string long_note = std::string(300, '7');
  // 255 ASCII bytes and then a 2-byte character that would cross the 256-byte cap.
  const std::string crossing = std::string(255, 'a') + "\xC3\xA9" + "tail";
  const std::string huge = std::string(70 * 1024, '9');
  // A read cut at 64 KiB falls inside a 3-byte character: the note is still UTF-8.
  const std::string huge_cut_inside = std::string(64 * 1024 - 1, 'b') + "\xE2\x82\xAC" + "more";
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> line;  // none: neither logged nor deleted
  } cases[] = {
      {"code between spaces", " 16 \r\n", head + "16" + tail},
      {"empty", "", head + tail},
      {"not UTF-8", std::string("\xff\xfe 8", 4), std::nullopt},
      {"line feeds inside", "16\n1700000000.000 forged line\r\nx",
       head + "16" + replaced + "1700000000.000 forged line" + replaced + replaced + "x" + tail},
      {"other control characters", std::string("8\x1b[2J\x7f\x00", 7) + "\xC2\x85" + "\xE2\x80\xA8" + "z",
       head + "8" + replaced + "[2J" + replaced + replaced + replaced + replaced + "z" + tail},
      {"tabs inside", "1\t6", head + "1" + replaced + "6" + tail},
      {"exactly the cap", std::string(256, '5'), head + std::string(256, '5') + tail},
      {"over the cap", long_note, head + std::string(256, '7') + tail + " [note cut to its first 256 bytes]"},
      {"cap inside a character", crossing, head + std::string(255, 'a') + tail + " [note cut to its first 255 bytes]"},
      {"larger than a read", huge, head + std::string(256, '9') + tail + " [note cut to its first 256 bytes]"},
      {"read cut inside a character", huge_cut_inside,
       head + std::string(256, 'b') + tail + " [note cut to its first 256 bytes]"},
      {"invalid after the cap", std::string(300, '1') + "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    const common::Path note = s.data() / "update-rollback" / "restore-failed.txt";
    write(note, c.bytes);
    const std::size_t before = event_log_text().size();
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string logged = event_log_text().substr(before);
    if (c.line) {
      // One line: the time, a space, the line and its line feed.
      EXPECT_EQ(logged.substr(logged.find(' ') + 1), *c.line + "\n");
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
      EXPECT_FALSE(fs::exists(note));
    } else {
      EXPECT_EQ(logged, "");
      EXPECT_TRUE(fs::exists(note));
    }
  }
}

// The note as the restore helper program leaves it when the kept copy cannot be put back (no kept
// copy here): the next start logs its code on one line, as for any other note.
TEST(ShellSetupRestoreNote, TheRestoreHelpersNoteIsLoggedAtTheNextStart) {
  Step s;
  const common::Path note = s.data() / "update-rollback" / "restore-failed.txt";
  fs::create_directories(note.parent_path());
  fs::create_directories(s.root / "run");
  platform::ProcessCommand helper;
  helper.program = test::built_file(RESTORE_HELPER);
  helper.args = {"--restore"};
  helper.env = platform::inherited_environment();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"XDG_RUNTIME_DIR", (s.root / "run").string()},
           {"XDG_DATA_HOME", (s.root / "share").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (s.root / "no-bus").string()},
           {"VOSTREL_SAY", "Vostrel 0.2.0 did not start properly"},
           {"VOSTREL_ROLLBACK_NOTE", note.string()},
           {"VOSTREL_ROLLBACK_PID", "2147483647"},
           {"VOSTREL_ROLLBACK_KEPT", (s.data() / "update-rollback" / "0.1.0" / "app").string()},
           {"VOSTREL_ROLLBACK_DIR", (s.root / "lib" / "vostrel").string()},
           {"VOSTREL_ROLLBACK_APP", "/bin/true"}})
    platform::env_set(helper.env, name, value);
  auto child = platform::spawn_process(helper);
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->exited);
  EXPECT_GE(status->code, 8);
  const std::string code = std::to_string(status->code);
  ASSERT_EQ(common::read_file(note).value_or(""), code);

  const std::size_t before = event_log_text().size();
  auto outcome = s.run();
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string logged = event_log_text().substr(before);
  EXPECT_EQ(logged.substr(logged.find(' ') + 1),
            "update: the restore of the earlier version did not finish (restore code " + code +
                "); install Vostrel again from the website\n");
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(note));
}

// A FIFO, a link or a folder at the note, or a link at its folder: never waited on or followed, the
// refusal logged, the thing itself left where it is, and what a link points to untouched.
TEST(ShellSetupRestoreNote, FifoLinkOrFolderInPlaceOfTheNoteIsRefusedNotWaitedOnOrFollowed) {
  struct Case {
    const char* planted;
    const char* refusal;
  };
  const Case cases[] = {
      {"fifo", "update: refused update-rollback/restore-failed.txt: not a regular file"},
      {"link", "update: refused update-rollback/restore-failed.txt: path is a link"},
      {"folder", "update: refused update-rollback/restore-failed.txt: not a regular file"},
      {"linked folder", "update: refused update-rollback: path is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    Step s;
    const std::string planted = c.planted;
    const common::Path note = s.data() / "update-rollback" / "restore-failed.txt";
    const common::Path outside = s.root / "outside";
    fs::create_directories(outside);
    write(outside / "restore-failed.txt", "16");
    if (planted == "linked folder") {
      fs::create_directory_symlink(outside, note.parent_path());
    } else {
      fs::create_directories(note.parent_path());
      if (planted == "fifo") {
        ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
      }
      if (planted == "link") fs::create_symlink(outside / "restore-failed.txt", note);
      if (planted == "folder") fs::create_directories(note / "inside");
    }
    const std::size_t before = event_log_text().size();
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string added = event_log_text().substr(before);
    EXPECT_NE(added.find(std::string(c.refusal) + "\n"), std::string::npos) << added;
    EXPECT_EQ(added.find("robocopy"), std::string::npos) << added;
    EXPECT_TRUE(fs::exists(fs::symlink_status(note)));
    EXPECT_EQ(common::read_file(outside / "restore-failed.txt").value_or(""), "16");
  }
}

// The program still starts whatever shape the update road's files have taken: a link to a folder
// outside, a FIFO, the wrong type, a record past its cap or cut short, another owner. The setup
// step (its count of this start and its look at the restore note) ends, nothing outside the
// app-data folder changes, and no record is followed outside it.
TEST(ShellSetupUpdateRoad, TheStepEndsWhateverShapeTheRoadsFilesHaveTaken) {
  const std::string running(context::kVersionText);
  const std::string record = update::pending_update_text("0.0.9", running, 1);
  const char* shapes[] = {"link", "fifo", "wrong type", "oversize", "truncated", "foreign owner"};
  const char* paths[] = {"update-staging", "update-staging/pending.json", "update-status.json", "update-rollback",
                         "update-rollback/restore-failed.txt"};
  for (const char* path : paths) {
    for (const char* shape : shapes) {
      const std::string p = path;
      const std::string k = shape;
      const bool folder = p == "update-staging" || p == "update-rollback";
      if (folder && (k == "oversize" || k == "truncated")) continue;
      SCOPED_TRACE(p + " as " + k);
      Step s;
      const common::Path outside = s.root / "outside";
      write(outside / "pending.json", record);
      write(outside / "update-status.json", R"({"bad_versions":[]})");
      write(outside / "restore-failed.txt", "16");
      write(s.data() / "update-staging" / "pending.json", record);
      const common::Path at = s.data() / p;
      if (k == "link") {
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        if (folder) {
          fs::create_directory_symlink(outside, at);
        } else {
          fs::create_symlink(outside / at.filename(), at);
        }
      } else if (k == "fifo") {
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else if (k == "wrong type") {
        fs::remove_all(at);
        if (folder) {
          write(at, "a file where a folder belongs");
        } else {
          fs::create_directories(at / "inside");
        }
      } else if (k == "oversize") {
        write(at, record + std::string(1024 * 1024 + 1, ' '));
      } else if (k == "truncated") {
        write(at, record.substr(0, record.size() / 2));
      } else {
        if (folder) fs::create_directories(at);
        if (!folder && !fs::exists(at)) write(at, "16");
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
      }
      std::map<std::string, std::string> before;
      for (const auto& e : fs::recursive_directory_iterator(outside))
        before[e.path().string()] = common::read_file(e.path()).value_or("folder");

      // On the loop thread, as the framework runs it (every read of the step is refused at once
      // rather than waited on).
      auto result = s.run();
      EXPECT_TRUE(result) << (result ? "" : result.error());
      std::map<std::string, std::string> after;
      for (const auto& e : fs::recursive_directory_iterator(outside))
        after[e.path().string()] = common::read_file(e.path()).value_or("folder");
      EXPECT_EQ(after, before);
    }
  }
}

TEST(ShellSetupRestoreNote, MissingNoteChangesNothing) {
  Step s;
  const std::size_t before = event_log_text().size();
  ASSERT_TRUE(s.run());
  EXPECT_EQ(event_log_text().size(), before);
  EXPECT_FALSE(fs::exists(s.data() / "update-rollback"));
}

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupSecrets, ThreeFreshLowerHexSecretsPerStartAndTheSharedState) {
  Step first;
  auto first_outcome = first.run();
  ASSERT_TRUE(first_outcome);
  Step second;
  auto second_outcome = second.run();
  ASSERT_TRUE(second_outcome);
  auto a = first_outcome->context->state;
  auto b = second_outcome->context->state;
  ASSERT_TRUE(a && b);
  for (const auto* state : {a.get(), b.get()}) {
    ASSERT_TRUE(state->sidecar.ui_secret);
    const std::string ui_secret = state->sidecar.ui_secret->current();
    for (const std::string* secret : {&state->sidecar.wizard_secret, &ui_secret, &state->sidecar.quick_unlock_key}) {
      EXPECT_EQ(secret->size(), 64u);
      EXPECT_TRUE(sidecar::is_lower_hex_secret(*secret)) << *secret;
    }
    EXPECT_NE(state->sidecar.wizard_secret, ui_secret);
    EXPECT_NE(state->sidecar.wizard_secret, state->sidecar.quick_unlock_key);
    EXPECT_NE(ui_secret, state->sidecar.quick_unlock_key);
    EXPECT_EQ(state->last_phase, GatePhase{});
    EXPECT_FALSE(state->last_gate_answer_at);
    EXPECT_FALSE(state->sidecar.sidecar.first_start_done);
    EXPECT_FALSE(state->sidecar.sidecar.quitting);
    EXPECT_FALSE(state->sidecar.sidecar.child);
  }
  EXPECT_NE(a->sidecar.wizard_secret, b->sidecar.wizard_secret);
  EXPECT_NE(a->sidecar.ui_secret->current(), b->sidecar.ui_secret->current());
  // Nothing is stored in the application for a lookup: the context holds the state, and the
  // sidecar code is handed its part.
  EXPECT_EQ(first.application->try_state<ShellState>(), nullptr);
  EXPECT_EQ(first.application->try_state<sidecar::SidecarState>(), nullptr);
  EXPECT_EQ(a->sidecar.app_version, std::optional<std::string>("0.1.0"));
  ASSERT_TRUE(a->sidecar.spawned);
  EXPECT_FALSE(a->sidecar.spawned->load());
  EXPECT_NE(a->sidecar.spawned, b->sidecar.spawned) << "each application has its own flag unless the entry hands one";
  // No secret is written anywhere in the app-data folder.
  for (const auto& entry : fs::recursive_directory_iterator(first.data())) {
    if (!entry.is_regular_file()) continue;
    auto text = common::read_file(entry.path()).value_or(std::string());
    EXPECT_EQ(text.find(a->sidecar.wizard_secret), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(a->sidecar.ui_secret->current()), std::string::npos) << entry.path();
  }
}

TEST(ShellSetupSecrets, SecretsMadeFromTheSourceBytesAsLowerHex) {
  Step s;
  int calls = 0;
  s.env.random_source = [&calls](std::size_t n) -> std::expected<std::string, std::string> {
    ++calls;
    return std::string(n, static_cast<char>(0xa0 + calls));
  };
  auto outcome = s.run();
  ASSERT_TRUE(outcome) << outcome.error();
  auto state = outcome->context->state;
  ASSERT_TRUE(state);
  auto repeated = [](const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
  };
  EXPECT_EQ(state->sidecar.wizard_secret, repeated("a1"));
  EXPECT_EQ(state->sidecar.ui_secret->current(), repeated("a2"));
  EXPECT_EQ(state->sidecar.quick_unlock_key, repeated("a3"));
  EXPECT_NE(outcome->plan.wizard_init_script.find("\"" + repeated("a1") + "\""), std::string::npos);
}

TEST(ShellSetupUiGate, ThePlanCarriesTheGateScriptAndWhatTheWorkerSharesIsThereBeforeItRuns) {
  Step s;
  auto outcome = s.run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->plan.gate_script, sidecar::build_gate_script());
  // In the context every thread is handed, before any of them runs.
  ASSERT_TRUE(outcome->context);
  EXPECT_TRUE(outcome->context->gate_status);
  EXPECT_TRUE(outcome->context->open_since);
}

TEST(ShellSetupSecrets, ShortAnswerOfTheSourceFailsTheStep) {
  Step s;
  s.env.random_source = [](std::size_t) -> std::expected<std::string, std::string> { return std::string(8, 'x'); };
  auto outcome = s.run();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("no secure random source for the wizard secret: ")) << outcome.error();
}

// The init script in Node with the location and the origin of each kind of document.
TEST(ShellSetupSecrets, InitScriptGivesTheSecretOnlyToTheShellsOwnPages) {
  TempDir dir;
  const std::string secret(64, 'c');
  write(dir / "init.js", wizard_init_script(secret));
  write(dir / "probe.js",
        "const fs = require('fs');\n"
        "const script = fs.readFileSync(process.argv[2], 'utf8');\n"
        "const out = [];\n"
        "for (const arg of process.argv.slice(3)) {\n"
        "  const [href, origin] = arg.split(' ');\n"
        "  const u = new URL(href);\n"
        "  const window = { location: { protocol: u.protocol, hostname: u.hostname, href } };\n"
        "  new Function('window', 'self', script)(window, { origin });\n"
        "  const d = Object.getOwnPropertyDescriptor(window, '__VOSTREL_WIZARD_SECRET__');\n"
        "  if (!d) { out.push('none'); continue; }\n"
        "  window.__VOSTREL_WIZARD_SECRET__ = 'changed';\n"
        "  out.push([d.value === window.__VOSTREL_WIZARD_SECRET__ ? d.value : 'writable', d.writable, d.configurable,\n"
        "            d.enumerable, Object.keys(window).includes('__VOSTREL_WIZARD_SECRET__')].join(','));\n"
        "}\n"
        "console.log(out.join('\\n'));\n");
  const std::string own = "vostr://localhost";
  const struct {
    std::string href, origin, expected;
  } cases[] = {
      {"vostr://localhost/wizard.html", own, secret + ",false,false,false,false"},
      {"VOSTR://LocalHost/wizard.html", own, secret + ",false,false,false,false"},
      // The web view's error page and sandboxed documents under an own address: origin "null".
      {"vostr://localhost/wizard.html", "null", "none"},
      // Documents that inherit the own origin without being an own page.
      {"about:blank", own, "none"},
      {"about:srcdoc", own, "none"},
      {"blob:vostr://localhost/0f822749-1fe3-46a0-b51a-080f57c363d5", own, "none"},
      {"data:text/html,x", "null", "none"},
      // No http(s) host is the own origin: "*.localhost" reaches any local server on any port.
      {"http://vostr.localhost/wizard.html", "http://vostr.localhost", "none"},
      {"https://vostr.localhost/wizard.html", "https://vostr.localhost", "none"},
      {"http://vostr.localhost:8123/wizard.html", "http://vostr.localhost:8123", "none"},
      {"vostr://localhost:8123/wizard.html", own, "none"},
      {"vostr://a:b@localhost/wizard.html", own, "none"},
      {"vostr://localhost.example.org/wizard.html", own, "none"},
      {"vostr:wizard.html", own, "none"},
      {"http://localhost/wizard.html", "http://localhost", "none"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173", "none"},
      {"https://example.org/vostr.localhost", "https://example.org", "none"},
      {"http://vostr.localhost.example.org/", "http://vostr.localhost.example.org", "none"},
  };
  std::string command = "node '" + (dir / "probe.js").string() + "' '" + (dir / "init.js").string() + "'";
  std::string expected;
  for (const auto& c : cases) {
    command += " '" + c.href + " " + c.origin + "'";
    expected += c.expected + "\n";
  }
  std::string output;
  ASSERT_EQ(test::run_shell(command, &output), 0) << output;
  EXPECT_EQ(output, expected);
}

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupUiSecret, StaleFileGoesAndAnythingElseInItsPlaceFailsTheStep) {
  const struct {
    const char* name;
    std::function<void(const common::Path&)> arrange;
    bool ok;
  } cases[] = {
      {"no secrets folder", [](const common::Path&) {}, true},
      {"no file", [](const common::Path& d) { fs::create_directories(d / "secrets"); }, true},
      {"a stale file", [](const common::Path& d) { write(d / "secrets" / "ui-secret", "old"); }, true},
      {"a link",
       [](const common::Path& d) {
         write(d / "kept", "keep me");
         fs::create_directories(d / "secrets");
         fs::create_symlink(d / "kept", d / "secrets" / "ui-secret");
       },
       true},
      {"an empty folder", [](const common::Path& d) { fs::create_directories(d / "secrets" / "ui-secret"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    c.arrange(s.data());
    auto outcome = s.run();
    const common::Path file = s.data() / "secrets" / "ui-secret";
    if (c.ok) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      EXPECT_TRUE(outcome->context);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with("cannot clear the old UI secret: ")) << outcome.error();
      EXPECT_TRUE(fs::is_directory(file));
    }
  }
  // A link is removed, never what it points at.
  Step s;
  write(s.data() / "kept", "keep me");
  fs::create_directories(s.data() / "secrets");
  fs::create_symlink(s.data() / "kept", s.data() / "secrets" / "ui-secret");
  ASSERT_TRUE(s.run());
  EXPECT_EQ(common::read_file(s.data() / "kept").value_or(""), "keep me");
}

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupPort, HeldPortPrintsTheNoteAndTheStepGoesOn) {
  {
    Step s;
    HeldPort held;
    s.env.setup_service_port = held.port;
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->port_held_at_start);
    // The tray and the threads still start.
    EXPECT_TRUE(s.backend->tray("tray"));
    EXPECT_EQ(s.started.size(), 5u);
    EXPECT_EQ(s.notes, std::vector<std::string>{"vostrel: the setup service port " + std::to_string(held.port) +
                                                " is held by another process; the gate stays closed\n"});
    EXPECT_TRUE(outcome->context);
  }
  {
    Step s;
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->port_held_at_start);
    EXPECT_TRUE(s.notes.empty());
    // The probe let the port go again.
    EXPECT_TRUE(tcp_port_probe(s.env.setup_service_port));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ShellSetupTrayAndThreads, TrayThenTheFiveWorkersInTheirOrder) {
  Step s;
  write(s.data() / "voice.enabled", "1\n");
  auto outcome = s.run();
  ASSERT_TRUE(outcome) << outcome.error();
  auto tray = s.backend->tray("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Vostrel - Starting…");
  ASSERT_TRUE(outcome->tray);
  EXPECT_EQ(outcome->tray->tooltip->status_text, "Starting…");
  EXPECT_EQ(s.started, (std::vector<std::string>{"microphone indicator", "update health", "port watch",
                                                 "UI-secret worker", "status watch"}));
  // The bodies that end by themselves here run; the microphone indicator, the port watch and the
  // UI-secret worker are the ones that stay for the life of the process.
  for (std::size_t i = 1; i < s.bodies.size(); ++i)
    if (s.started[i] != "UI-secret worker" && s.started[i] != "port watch") s.bodies[i](std::stop_token());
}

// The workers are the application's own: started for real on a clock that never moves, each is
// asleep in its pause (or has ended by itself) until the application ends. At its exit they are
// stopped and woken, and the end of its loop (here driven by the test) has joined every one; an
// application that just goes stops them too. None keeps the application alive.
TEST(ShellSetupTrayAndThreads, EveryWorkerEndsWithTheApplication) {
  const std::vector<std::string> all{"UI-secret worker", "microphone indicator", "port watch", "status watch",
                                     "update health"};
  for (const bool exit_first : {true, false}) {
    SCOPED_TRACE(exit_first ? "the application exits" : "the application goes");
    common::FakeClock clock(common::WallTime{} + std::chrono::seconds(1'700'000'000), /*auto_advance=*/false);
    const common::MonoTime started_at = clock.monotonic_now();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ended;
    const auto ended_now = [&] {
      std::lock_guard lock(mutex);
      auto sorted = ended;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    };
    app::WeakApp weak;
    {
      Step s;
      s.env.clock = &clock;
      s.env.start_worker = [&, start = application_workers(*s.application)](std::string_view which, WorkerBody body) {
        s.started.emplace_back(which);
        start(which, [&, name = std::string(which), body = std::move(body)](std::stop_token stop) {
          body(stop);
          std::lock_guard lock(mutex);
          ended.push_back(name);
          changed.notify_all();
        });
      };
      auto outcome = s.run();
      ASSERT_TRUE(outcome) << outcome.error();
      ASSERT_EQ(s.started.size(), 5u);
      // The microphone indicator, the port watch and the UI-secret worker pause on the clock; the
      // update health (no new version awaits) and the status watch (no runtime check) end now.
      clock.wait_for_sleepers(3);
      weak = *s.application;
      if (exit_first) {
        s.application->exit(0);
        EXPECT_EQ(s.backend->exit_code(), 0);
        s.application->end_threads();
        EXPECT_EQ(ended_now(), all);
        EXPECT_EQ(s.application->running_threads(), 0u);
      }
    }
    EXPECT_FALSE(weak.lock().has_value()) << "a worker kept the application alive";
    {
      // The last handle may have gone on a worker, which then stopped the others: all end at once.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended.size() == all.size(); }));
    }
    EXPECT_EQ(ended_now(), all);
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_EQ(clock.monotonic_now(), started_at) << "the stop, not the clock, ended the pauses";
  }
}

TEST(ShellSetupTrayAndThreads, ATrayThatCannotBeBuiltFailsTheStepAndStartsNoThread) {
  Step s;
  auto taken = s.application->create_tray({.id = "tray", .tooltip = "someone else's"});
  ASSERT_TRUE(taken);
  auto outcome = s.run();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("tray"), std::string::npos) << outcome.error();
  EXPECT_TRUE(s.started.empty());
}

}  // namespace
}  // namespace vostrel::shell
