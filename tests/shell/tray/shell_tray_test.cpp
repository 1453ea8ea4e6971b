// The shell's tray on the headless backend: the menu read back, the handler by item id, the
// wake-word switch and its file, the update check's refusal, quit, and the tooltip pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/io.hpp"
#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "shell/tray/wake_word.hpp"
#include "shell/update/shell_road.hpp"
#include "sidecar/sidecar_life.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;
using test::TempDir;

// Binary mode keeps "\r\n" and "\n" exactly as given, which the switch-file cases depend on. An
// existing file is overwritten from the start.
void write(const common::Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A started application (the test thread is its loop) and the shell's two folders.
struct TrayFixture {
  // Has to stay above paths, whose initializer uses it: members are initialized in the order they
  // are declared.
  TempDir root{"vostrel-shell-tray"};
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::optional<app::App> application;
  sidecar::ShellPaths paths{root / "runtime", root / "data"};

  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::shared_ptr<ShellContext> context;

  // An empty picture means the tray is given none. The folders go into the state before the
  // context is made from it.
  explicit TrayFixture(std::string icon_png = {}) {
    fs::create_directories(paths.data_dir);
    state->sidecar.paths = paths;
    context = make_shell_context(state, {.tray_icon_png = std::move(icon_png)}).value();
    auto built = app::AppBuilder().build(backend);
    if (!built) {
      // The failure is recorded and setup stops, since the ASSERT macros cannot return from a
      // constructor.
      ADD_FAILURE() << built.error();
      return;
    }
    application = *built;
    application->start({});
  }
  // The switch file that the tray reads when it is built and writes when wake-toggle is chosen.
  common::Path voice_enabled() const { return paths.data_dir / "voice.enabled"; }
  // The road as the setup step makes it, in the context's state (made once).
  std::shared_ptr<update::UpdateRoad> road() {
    if (!state->update_road)
      if (auto made = shell_update_road(*application, state); !made) ADD_FAILURE() << made.error();
    return state->update_road;
  }
  // Makes the road first, so the shared state already holds it when the tray is built. Call it
  // once per fixture, because a second tray with the same id is refused.
  ShellTray build() {
    (void)road();
    auto tray = build_shell_tray(*application, context);
    if (!tray) ADD_FAILURE() << tray.error();
    return *tray;
  }
  // Runs the posted tasks, then returns the tray by value, so a result kept from before an action
  // can be compared with a later one.
  app::HeadlessTray read() {
    backend->pump();
    auto tray = backend->tray("tray");
    if (!tray) ADD_FAILURE() << "no tray \"tray\"";
    return tray.value_or(app::HeadlessTray{});
  }
  // Reads the tray afresh on every call. An unknown id records a failure and yields an empty
  // entry, so the test goes on to its other checks.
  app::HeadlessMenuItem item(const std::string& id) {
    for (const auto& entry : read().items)
      if (entry.id == id) return entry;
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  // The pump after the click lets the choice take effect before the test looks at the tray or its
  // files.
  void click(const std::string& id) {
    backend->click_tray_item("tray", id);
    backend->pump();
  }
};

// ---------------------------------------------------------------------------------------------

TEST(ShellTrayMenu, ReadBackInTheOrderShownWithItsTextsAndStates) {
  // Only the start is a PNG signature and the rest is plain text. The test compares bytes, so the
  // picture has to pass through unchanged but is never decoded.
  const std::string icon = "\x89PNG\r\n\x1a\n-the-program's-picture";
  TrayFixture f(icon);
  f.build();
  const auto tray = f.read();
  EXPECT_EQ(tray.tooltip, "Vostrel - Starting…");
  EXPECT_EQ(tray.icon_png, icon);
  const struct {
    std::string id, text;
    bool enabled, separator;
  } expected[] = {
      {"status", "Starting…", false, false},
      {"wake-toggle", "Wake word: Off", true, false},
      {"mic-indicator", "Microphone: Off", false, false},
      {"", "", false, true},
      {"update-status", "Update status unavailable", false, false},
      // An application without vetted updater settings: updates are not available.
      {"update-check", "Updates not available in this version", false, false},
      {"open", "Open Vostrel", true, false},
      {"dashboard", "Dashboard", true, false},
      {"wizard", "Setup wizard…", true, false},
      {"", "", false, true},
      {"quit", "Quit Vostrel", true, false},
  };
  // This has to stop the test on a mismatch, because the loop indexes both lists with the same
  // counter.
  ASSERT_EQ(tray.items.size(), std::size(expected));
  for (std::size_t i = 0; i < tray.items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tray.items[i].separator, expected[i].separator);
    // For a separator only its kind and its place in the order matter.
    if (expected[i].separator) continue;
    EXPECT_EQ(tray.items[i].id, expected[i].id);
    EXPECT_EQ(tray.items[i].text, expected[i].text);
    EXPECT_EQ(tray.items[i].enabled, expected[i].enabled);
  }
}

TEST(ShellTrayMenu, WithoutThePicturesStateTheTrayHasNoneOfItsOwn) {
  TrayFixture f;
  f.build();
  EXPECT_EQ(f.read().icon_png, "");
}

// The "on" rows say "not listening" because nothing in this fixture has reported the voice-wake
// service healthy. The carriage return row reads as off, just like a missing file.
TEST(ShellTrayMenu, FirstWakeWordTextFollowsTheSwitchFile) {
  const struct {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    const char* text;
  } cases[] = {
      {"no file", std::nullopt, "Wake word: Off"},
      {"on", "1\n", "Wake word: On, not listening"},
      {"on without line end", "1", "Wake word: On, not listening"},
      {"off", "0\n", "Wake word: Off"},
      {"carriage return", "1\r\n", "Wake word: Off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    // Written before the build, because the item's first text comes from the file as it is then.
    if (c.contents) write(f.voice_enabled(), *c.contents);
    f.build();
    EXPECT_EQ(f.item("wake-toggle").text, c.text);
  }
}

// The application and context are the ones that just worked, so the repeated id is what fails. The
// error only has to mention the tray; its exact wording is left open.
TEST(ShellTrayMenu, SecondTrayOfTheSameIdFailsTheBuildWithTheFrameworksError) {
  TrayFixture f;
  f.build();
  auto again = build_shell_tray(*f.application, f.context);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("tray"), std::string::npos) << again.error();
}

// ---------------------------------------------------------------------------------------------

TEST(ShellTrayWakeWord, SwitchReadsOnOnlyForOneWithAnOptionalLineFeed) {
  // Exactly "1" or "1\n" is on. Everything else is off, including a missing file, a folder and a
  // link, none of which is reported as an error. The row with 5000 more characters begins like a
  // valid file, so it shows that a matching start is not enough.
  const struct {
    const char* name;
    std::function<void(const common::Path&)> arrange;
    bool on;
  } cases[] = {
      {"1", [](const common::Path& p) { write(p, "1"); }, true},
      {"1 and line feed", [](const common::Path& p) { write(p, "1\n"); }, true},
      {"1, CR, LF", [](const common::Path& p) { write(p, "1\r\n"); }, false},
      {"blank before", [](const common::Path& p) { write(p, " 1"); }, false},
      {"true", [](const common::Path& p) { write(p, "true"); }, false},
      {"two line feeds", [](const common::Path& p) { write(p, "1\n\n"); }, false},
      {"1 then more", [](const common::Path& p) { write(p, "1\n" + std::string(5000, 'x')); }, false},
      {"empty", [](const common::Path& p) { write(p, ""); }, false},
      {"missing", [](const common::Path&) {}, false},
      {"folder", [](const common::Path& p) { fs::create_directories(p); }, false},
      {"link to an on file",
       [](const common::Path& p) {
         // The link's target holds a valid "1\n", so the off result is due to the link itself and
         // not to what it leads to.
         write(p.parent_path() / "elsewhere", "1\n");
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const common::Path file = dir / "voice.enabled";
    c.arrange(file);
    EXPECT_EQ(read_wake_word_enabled(file), c.on);
  }
}

// An off switch wins over a healthy service, and a fresh failure wins over a healthy report.
// Otherwise only the JSON value true at services, voice-wake, healthy gives the plain "on" label.
// The text "true", a missing field, a list in place of the object and unreadable JSON all give
// "not listening".
TEST(ShellTrayWakeWord, LabelFollowsTheSwitchTheVoiceWakeHealthAndAFreshFailure) {
  const std::string healthy = R"({"services":{"voice-wake":{"healthy":true}}})";
  const struct {
    bool enabled;
    std::string status;
    bool fresh_failure;
    std::string_view label;
  } cases[] = {
      {false, healthy, false, kWakeWordOff},
      {true, healthy, false, kWakeWordOn},
      {true, healthy, true, kWakeWordNotListening},
      {true, "", false, kWakeWordNotListening},
      {true, "not json", false, kWakeWordNotListening},
      {true, R"({"services":{"voice-wake":{"healthy":false}}})", false, kWakeWordNotListening},
      {true, R"({"services":{"voice-wake":{"healthy":"true"}}})", false, kWakeWordNotListening},
      {true, R"({"services":{"voice-wake":{}}})", false, kWakeWordNotListening},
      {true, R"({"services":{"other":{"healthy":true}}})", false, kWakeWordNotListening},
      {true, R"({"services":[]})", false, kWakeWordNotListening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(wake_word_label(c.enabled, c.status, c.fresh_failure), c.label);
  }
}

// Each case clicks twice, so both directions are covered from every starting state. "1\r\n" reads
// as off, so the first click turns the switch on and leaves a plain "1\n", and the second writes
// "0\n". A missing file behaves like off and is created by the first click.
TEST(ShellTrayWakeWord, ChoosingTheItemFlipsTheSwitchAndWritesItsFile) {
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string first_file, first_text, second_file, second_text;
  } cases[] = {
      {"read on", "1\n", "0\n", "Wake word: Off", "1\n", "Wake word: On, not listening"},
      {"read off", "0\n", "1\n", "Wake word: On, not listening", "0\n", "Wake word: Off"},
      {"CR LF reads off", "1\r\n", "1\n", "Wake word: On, not listening", "0\n", "Wake word: Off"},
      {"missing", std::nullopt, "1\n", "Wake word: On, not listening", "0\n", "Wake word: Off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    if (c.before) write(f.voice_enabled(), *c.before);
    f.build();
    f.click("wake-toggle");
    // A file that cannot be read becomes "?", which matches no expected contents.
    EXPECT_EQ(common::read_file(f.voice_enabled()).value_or("?"), c.first_file);
    EXPECT_EQ(f.item("wake-toggle").text, c.first_text);
    f.click("wake-toggle");
    EXPECT_EQ(common::read_file(f.voice_enabled()).value_or("?"), c.second_file);
    EXPECT_EQ(f.item("wake-toggle").text, c.second_text);
  }
}

// The item must not claim a state that was never stored. The inner folder and the "keep me" text
// are there to be found afterwards: the first shows that the folder was not cleared away, the
// second that nothing was written through the link.
TEST(ShellTrayWakeWord, SwitchThatCannotBeWrittenShowsUnavailableAndKeepsWhatWasThere) {
  const struct {
    const char* name;
    std::function<void(TrayFixture&)> arrange;
    std::function<void(TrayFixture&)> check;
  } cases[] = {
      {"a folder in its place", [](TrayFixture& f) { fs::create_directories(f.voice_enabled() / "inside"); },
       [](TrayFixture& f) { EXPECT_TRUE(fs::is_directory(f.voice_enabled() / "inside")); }},
      {"a link in its place",
       [](TrayFixture& f) {
         write(f.paths.data_dir / "kept", "keep me");
         fs::create_symlink(f.paths.data_dir / "kept", f.voice_enabled());
       },
       [](TrayFixture& f) { EXPECT_EQ(common::read_file(f.paths.data_dir / "kept").value_or(""), "keep me"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    // Runs before the build, so the obstacle is already there when the tray first reads the
    // switch.
    c.arrange(f);
    f.build();
    f.click("wake-toggle");
    EXPECT_EQ(f.item("wake-toggle").text, "Wake word: Unavailable");
    c.check(f);
  }
  // The folder of the switch cannot be made: a file stands where a parent folder belongs.
  TempDir dir;
  write(dir / "blocked", "a file");
  // "deeper" would have to be created below a plain file, which cannot be done, and the caller
  // gets the kind of error back as a value.
  const auto blocked = write_wake_word_enabled(dir / "blocked" / "deeper" / "voice.enabled", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, common::IoErrorKind::NotADirectory);
  // The same call with a free path creates both missing folders and writes "1\n", so depth alone
  // is not what failed above.
  EXPECT_TRUE(write_wake_word_enabled(dir / "made" / "deeper" / "voice.enabled", true));
  EXPECT_EQ(common::read_file(dir / "made" / "deeper" / "voice.enabled").value_or(""), "1\n");
}

// ---------------------------------------------------------------------------------------------

// A check chosen before the setup service has said that the account is open and the runtime well
// is kept for the port watch (woken for it), which starts it as soon as it may; while the account
// is locked the item says what to do, and before the service has said anything it says nothing
// untrue.
TEST(ShellTrayHandler, UpdateCheckIsKeptUntilItMayRunAndALockedAccountIsTold) {
  // The two kLockLocked rows are refused whatever status_ok says. In the other rows the item keeps
  // its text, though the request is still stored.
  const struct {
    sidecar::LockCode lock;
    bool status_ok;
    bool refused;
  } cases[] = {
      // Nothing heard yet, or no lock code at all.
      {sidecar::kLockNone, false, false},
      {sidecar::kLockNone, true, false},
      {4, true, false},
      // Locked, or setup under way.
      {sidecar::kLockLocked, true, true},
      {sidecar::kLockLocked, false, true},
      // The runtime not well yet.
      {sidecar::kLockBackground, false, false},
      {sidecar::kLockOpen, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lock) + (c.status_ok ? " ok" : " not ok"));
    TrayFixture f;
    // Set before the tray is built and the handler called, in place of what the setup service
    // would have reported.
    f.state->sidecar.setup_status.lock_code.store(c.lock);
    f.state->sidecar.setup_status.status_ok.store(c.status_ok ? 1 : 0);
    auto tray = f.build();
    // The test thread plays the port watch: it registers here, before the request, and parks at
    // the end of the case.
    f.context->port_watch_wake.register_port_watch();
    // Taken before the handler runs, since the rows without a refusal must leave exactly this
    // text.
    const std::string before = f.item("update-check").text;
    // Called as the menu calls it: this application has no updater settings, so its item is
    // disabled and the menu would not deliver the choice.
    const TrayHandlerState state{.paths = f.paths,
                                 .voice_enabled_file = f.voice_enabled(),
                                 .update_check = tray.items.update_check,
                                 .wake_toggle = tray.items.wake_toggle,
                                 .update_road = f.road()};
    on_tray_menu_event(*f.context, *f.application, state, "update-check");
    const auto item = f.item("update-check");
    EXPECT_EQ(item.text, c.refused ? "Open Vostrel to check for updates" : before);
    EXPECT_FALSE(item.enabled);  // the enabled state stays as it was
    // Asked but not run, and that holds for the refused rows too: the notice on the item does not
    // drop the request.
    EXPECT_TRUE(f.road()->check_asked());
    EXPECT_FALSE(f.road()->last_check()) << "no check ran";
    // The port watch's pause ends at once for the kept request.
    common::FakeClock clock;
    // The wake was given before this call, so a true result shows that it is remembered until the
    // watch parks.
    EXPECT_TRUE(f.context->port_watch_wake.park(clock, std::chrono::seconds(5)));
  }
}

// "Quit" and "quit " differ from the real id only in case or a trailing blank, so ids have to
// match exactly. The empty id is the one the separators carry.
TEST(ShellTrayHandler, ReadOnlyLinesAndUnknownIdsDoNothing) {
  TrayFixture f;
  // Gives a wrongly handled choice something to act on: showing or hiding this window would leave
  // an entry in its operations.
  auto window = f.application->create_window({.label = "main", .url = "about:blank", .title = "main"});
  ASSERT_TRUE(window);
  f.build();
  const auto before = f.read();
  for (const char* id : {"status", "mic-indicator", "update-status", "", "Quit", "quit ", "nothing"}) {
    SCOPED_TRACE(id);
    f.click(id);
    const auto after = f.read();
    EXPECT_EQ(after.tooltip, before.tooltip);
    // Stops here on a different count, since the loop uses one index for both lists.
    ASSERT_EQ(after.items.size(), before.items.size());
    for (std::size_t i = 0; i < after.items.size(); ++i) {
      EXPECT_EQ(after.items[i].text, before.items[i].text);
      EXPECT_EQ(after.items[i].enabled, before.items[i].enabled);
    }
    EXPECT_EQ(f.backend->window("main")->operations, std::vector<std::string>{});
    // Empty as long as nobody has asked the application to exit.
    EXPECT_FALSE(f.backend->exit_code());
  }
}

TEST(ShellTrayHandler, QuitHidesEveryWindowThenAsksToExitWithZero) {
  TrayFixture f;
  for (const char* label : {"main", "wizard"}) {
    auto window = f.application->create_window({.label = label, .url = "about:blank", .title = label});
    ASSERT_TRUE(window);
    // Shown first, so the hide that quitting causes is a real change of visibility.
    ASSERT_TRUE(window->show());
  }
  f.build();
  f.click("quit");
  for (const char* label : {"main", "wizard"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(f.backend->window(label)->visible);
    // The last entry has to be the hide, so nothing shows the window again afterwards.
    EXPECT_EQ(f.backend->window(label)->operations.back(), "hide");
  }
  // An exit code of 0 is not the same as none: this also fails if no exit was asked for.
  EXPECT_EQ(f.backend->exit_code(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------------------------

TEST(ShellTrayTooltip, TextIsTheStatusAndTheMicrophonePart) {
  EXPECT_EQ(tray_tooltip_text("Running in the background", true),
            "Vostrel - Running in the background - Microphone on");
  EXPECT_EQ(tray_tooltip_text("Running in the background", false), "Vostrel - Running in the background");
  // An empty status still leaves the separator, trailing blank included.
  EXPECT_EQ(tray_tooltip_text("", false), "Vostrel - ");
}

// The text waits in one shared slot, and each change posts a task that empties it. The first task
// here applies "second" and the other finds the slot empty, so "first" never reaches the tray.
TEST(ShellTrayTooltip, NewestTextWinsAndLaterTasksFindNothingToApply) {
  TrayFixture f;
  auto tray = f.build();
  // Two texts stored from another thread before the loop runs the first posted task.
  auto pending = tray.tooltip->pending;
  ASSERT_TRUE(pending);
  std::thread writer([&] {
    set_tray_tooltip(*f.application, pending, "Vostrel - first");
    set_tray_tooltip(*f.application, pending, "Vostrel - second");
  });
  // After the join both texts have been stored and both tasks posted, while the loop has not run
  // yet, so the slot can be read directly.
  writer.join();
  EXPECT_EQ(pending->text, std::optional<std::string>("Vostrel - second"));
  // Both tasks run although only one has something to apply; storing a newer text does not
  // withdraw the earlier task.
  EXPECT_EQ(f.backend->pump(), 2u);  // one task per change
  EXPECT_EQ(f.read().tooltip, "Vostrel - second");
  EXPECT_FALSE(pending->text);
  // A task with nothing waiting leaves the tooltip as it is.
  apply_pending_tray_tooltip(*f.application, *pending);
  EXPECT_EQ(f.read().tooltip, "Vostrel - second");
}

// The status text and the microphone flag are kept apart, and each writer changes one and composes
// the tooltip from both. Setting the status while the microphone is on therefore gives "Vostrel -
// Running in the background - Microphone on".
TEST(ShellTrayTooltip, WritersKeepEachOthersPart) {
  TrayFixture f;
  auto tray = f.build();
  ASSERT_TRUE(tray.tooltip);
  EXPECT_EQ(tray.tooltip->status_text, "Starting…");
  EXPECT_FALSE(tray.tooltip->microphone_on);
  // Each change comes from a thread of its own, as a background writer's would. Joining before the
  // read means the change is already posted when read() pumps the loop, and no two writers
  // overlap.
  std::thread([&] { set_tray_microphone(*f.application, *tray.tooltip, true); }).join();
  EXPECT_EQ(f.read().tooltip, "Vostrel - Starting… - Microphone on");
  std::thread([&] { set_tray_status_text(*f.application, *tray.tooltip, "Running in the background"); }).join();
  EXPECT_EQ(f.read().tooltip, "Vostrel - Running in the background - Microphone on");
  // Turning the microphone off drops only its own part; the status set by the other writer stays.
  std::thread([&] { set_tray_microphone(*f.application, *tray.tooltip, false); }).join();
  EXPECT_EQ(f.read().tooltip, "Vostrel - Running in the background");
}

}  // namespace
}  // namespace vostrel::shell
