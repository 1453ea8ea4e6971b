// The bootstrap application's window, tray, navigation guard and run events on the headless
// backend, and the command layer's own answers.
#include <gtest/gtest.h>

#include "bootstrap/bootstrap_fixture.hpp"
#include "common/app_data_files.hpp"
#include "common/panic.hpp"
#include "context/window_icon.hpp"
#include "provisioning/memory_prefs.hpp"

namespace vostrel::bootstrap {
namespace {

using namespace bootfx;
using namespace provisioning;

// The old stores are planted before start, because start is what removes them; the tray, window
// and page checks then read the headless backend. Each lookup is asserted before it is
// dereferenced, so a missing tray or window ends the test with a message, not a crash.
TEST(BootstrapApp, SetupBuildsTheTrayAndTheFittedWindow) {
  SetupApp s;
  // One store lies in the app-data folder and two in the profile folder. Each gets a file inside,
  // so the removal has to cope with folders that are not empty.
  const std::vector<Path> stores{s.app_data / "EBWebView", s.profile / "Library" / "WebKit" / "com.vostrox.shell",
                                 s.profile / "Library" / "Caches" / "com.vostrox.shell"};
  for (const auto& store : stores) {
    std::filesystem::create_directories(store);
    ASSERT_TRUE(common::write_file(store / "old", "kept from an earlier run"));
  }
  // A sibling of a removed store: it proves the clean-up takes the named folder and not the whole
  // WebKit folder above it.
  std::filesystem::create_directories(s.profile / "Library" / "WebKit" / "other");
  s.start();
  auto tray = s.backend->tray(std::string(kSetupTrayId));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Vostrel - Setup");
  // The tray's picture is the program's icon from the page store.
  auto icon = context::decode_rgba_png(tray->icon_png);
  // Both pictures are compared as decoded pixels, so the check does not depend on how the PNG was
  // compressed.
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->pixels, context::load_default_window_icon(context::embedded_pages())->pixels);
  // The size must be asserted before the items are indexed: two entries with a separator between
  // them.
  ASSERT_EQ(tray->items.size(), 3u);
  EXPECT_EQ(tray->items[0].id, "show");
  EXPECT_EQ(tray->items[0].text, "Show Vostrel Setup");
  EXPECT_TRUE(tray->items[0].enabled);
  EXPECT_TRUE(tray->items[1].separator);
  EXPECT_EQ(tray->items[2].id, "quit");
  EXPECT_EQ(tray->items[2].text, "Quit Vostrel");
  EXPECT_TRUE(tray->items[2].enabled);

  auto window = s.backend->window("bootstrap");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->desc.title, "Vostrel · Setup");
  // The window shows the same picture.
  auto window_icon = context::decode_rgba_png(window->desc.icon_png);
  ASSERT_TRUE(window_icon);
  EXPECT_EQ(window_icon->pixels, icon->pixels);
  EXPECT_EQ(window->url, "vostr://localhost/bootstrap.html");
  // The headless monitor: 1920 by 1080 with a 40-pixel panel, so a work area of 1920 by 1040.
  EXPECT_EQ(window->desc.inner_size, (app::LogicalSize{850, 680}));
  // Horizontally the window is centred: (1920 - 850) / 2 = 535. Plain centring in the work area
  // would give (1040 - 680) / 2 = 180 for the top edge; the expected 160 lies 20 higher.
  ASSERT_TRUE(window->desc.position);
  EXPECT_EQ(*window->desc.position, (app::LogicalPosition{535, 160}));
  EXPECT_EQ(s.backend->windows().size(), 1u);
  // The old web-view stores are gone, in the app-data folder and in the profile folder; what
  // else the folders hold stays.
  for (const auto& store : stores) EXPECT_FALSE(std::filesystem::exists(store)) << store;
  EXPECT_TRUE(std::filesystem::exists(s.profile / "Library" / "WebKit" / "other"));
  // Built hidden, shown once its first page has loaded.
  s.backend->report_page_load("bootstrap", "vostr://localhost/bootstrap.html", app::PageLoadPhase::finished);
  // The page-load report alone is not what the test relies on: the backend's pending work is
  // pumped before visibility is read.
  s.backend->pump();
  EXPECT_TRUE(s.backend->window("bootstrap")->visible);
}

// Each side is fitted on its own. The wanted width of 850 does not fit into 800, so it shrinks to
// 800 and x becomes 0, while the height of 680 fits and stays. The top edge is again 20 above the
// plain centre: (900 - 680) / 2 = 110, less 20 gives 90.
TEST(BootstrapApp, WindowFitsThePrimaryMonitor) {
  // The application asks the backend's primary monitor: a narrow one.
  const app::Monitor narrow{.name = "m", .bounds = {0, 0, 800, 900}, .work_area = {0, 0, 800, 900}, .scale_factor = 1};
  SetupApp s;
  // The monitor must be replaced before start, since the window's size and position are settled
  // while the application is built.
  s.backend->set_monitors({narrow});
  s.start();
  auto window = s.backend->window("bootstrap");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->desc.inner_size, (app::LogicalSize{800, 680}));
  EXPECT_EQ(*window->desc.position, (app::LogicalPosition{0, 90}));
}

TEST(BootstrapApp, NavigationGuard) {
  // Scheme and host match in any letter case, but everything else must be exactly the one page. A
  // bare "?" or "#" with nothing after it is refused too, as are a port, user details, another
  // path and text that is no URL.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"vostr://localhost/bootstrap.html", true},
      {"VOSTR://LOCALHOST/bootstrap.html", true},
      // The own scheme only: the http(s) own-host forms reach any local server.
      {"http://vostr.localhost/bootstrap.html", false},
      {"http://vostr.localhost:8080/bootstrap.html", false},
      {"http://user:pw@vostr.localhost/bootstrap.html", false},
      {"vostr://localhost:8080/bootstrap.html", false},
      {"vostr://user:pw@localhost/bootstrap.html", false},
      {"vostr://localhost/bootstrap.html?", false},
      {"vostr://localhost/bootstrap.html?x=1", false},
      {"vostr://localhost/bootstrap.html#", false},
      {"http://vostr.localhost/bootstrap.html#top", false},
      {"vostr://localhost/wizard.html", false},
      {"vostr://localhost/", false},
      {"vostr://elsewhere/bootstrap.html", false},
      {"https://vostr.localhost/bootstrap.html", false},
      {"http://127.0.0.1:5173/bootstrap.html", false},
      {"https://example.com/bootstrap.html", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_bootstrap_navigation(c.url), c.allowed) << c.url;

  // The same rule seen through a real window: a refused load or navigation answers false and
  // leaves the current URL alone, and loading the allowed page again still works.
  SetupApp s;
  s.start();
  EXPECT_FALSE(s.backend->load_page("bootstrap", "vostr://localhost/wizard.html"));
  EXPECT_FALSE(s.backend->request_navigation("bootstrap", "https://example.com/"));
  EXPECT_EQ(s.backend->window("bootstrap")->url, "vostr://localhost/bootstrap.html");
  EXPECT_TRUE(s.backend->load_page("bootstrap", "vostr://localhost/bootstrap.html"));
}

TEST(BootstrapApp, ClosingHidesTheWindowAndTheTrayOrASecondStartBringsItBack) {
  SetupApp s;
  s.start();
  // False means the close was not carried out. The window is hidden instead and keeps existing,
  // and no exit code is set, so the application lives on in the tray.
  EXPECT_FALSE(s.backend->request_close("bootstrap"));
  auto window = s.backend->window("bootstrap");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->destroyed);
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(s.backend->exit_code());

  s.backend->click_tray_item("setup-tray", "show");
  s.backend->pump();
  window = s.backend->window("bootstrap");
  EXPECT_TRUE(window->visible);
  auto ops = window->operations;
  // Guards the iterator arithmetic below: with fewer than three operations, end() - 3 would point
  // before the start of the list.
  ASSERT_GE(ops.size(), 3u);
  // Compares the tail of the history, so earlier operations do not matter, but the order does:
  // restore first, then show, then focus.
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"unminimize", "show", "focus"}));

  // A second start, after the window was minimised and closed, restores, shows and focuses it.
  s.backend->minimize("bootstrap");
  EXPECT_FALSE(s.backend->request_close("bootstrap"));
  // The arguments and the working directory of the second start are arbitrary here; the window
  // comes back whatever they hold.
  s.application->deliver_second_start({"vostrel", "--anything"}, "/elsewhere");
  s.backend->pump();
  window = s.backend->window("bootstrap");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);

  // An unknown tray item changes nothing; quit ends with 0.
  const auto before = s.backend->window("bootstrap")->operations.size();
  s.backend->click_tray_item("setup-tray", "dashboard");
  s.backend->pump();
  EXPECT_EQ(s.backend->window("bootstrap")->operations.size(), before);
  EXPECT_FALSE(s.backend->exit_code());
  s.backend->click_tray_item("setup-tray", "quit");
  s.backend->pump();
  EXPECT_EQ(s.backend->exit_code(), std::optional<int>(0));
}

TEST(BootstrapApp, TrayIconImageFromAnRgbaIcon) {
  // Four bytes per pixel: 2 * 2 * 4 = 16 bytes, each 0x80, so the alpha is 0x80 as well.
  context::RgbaImage icon{.pixels = std::vector<std::uint8_t>(2 * 2 * 4, 0x80), .width = 2, .height = 2};
  auto png = encode_rgba_png(icon);
  ASSERT_TRUE(png);
  // A real reader agrees: ImageMagick sees a 2x2 image with an alpha channel.
  test::TempDir dir{"vostrel-png"};
  ASSERT_TRUE(common::write_file(dir / "icon.png", *png).has_value());
  std::string out;
  // Needs ImageMagick's identify on the PATH; without it the shell returns a non-zero status and
  // the test fails here.
  ASSERT_EQ(test::run_shell("identify -format '%w %h %[channels]' '" + (dir / "icon.png").string() + "'", &out), 0);
  EXPECT_EQ(out.substr(0, 4), "2 2 ");
  EXPECT_NE(out.find("a"), std::string::npos) << out;
  // The pixel buffer must match the dimensions: a 2x2 image needs 16 bytes and gets 3.
  EXPECT_FALSE(encode_rgba_png({.pixels = std::vector<std::uint8_t>(3), .width = 2, .height = 2}));
  // Zero by zero is refused although its empty buffer would match 0 * 0 * 4 bytes.
  EXPECT_FALSE(encode_rgba_png({.pixels = {}, .width = 0, .height = 0}));
}

TEST(BootstrapApp, TheContextsIconBecomesTheTrayImage) {
  SetupApp s;
  // The services stay as the fixture sets them; the second hook changes the start options instead.
  s.start({}, [](BootstrapAppOptions& options) {
    options.build_context = [](std::optional<context::ApplicationContext>& place, context::AssetStore store) {
      // The regular build has to run first: it fills the optional, and the icon assignment below
      // dereferences it.
      context::run_bootstrap_context_build(place, store);
      place->default_window_icon =
          context::RgbaImage{.pixels = std::vector<std::uint8_t>(2 * 2 * 4, 0xff), .width = 2, .height = 2};
    };
  });
  auto tray = s.backend->tray(std::string(kSetupTrayId));
  ASSERT_TRUE(tray);
  // Compares encoded bytes, so it relies on the encoder giving the same output for the same 16
  // bytes of pixels.
  EXPECT_EQ(tray->icon_png, encode_rgba_png({.pixels = std::vector<std::uint8_t>(16, 0xff), .width = 2, .height = 2}));
}

// The bootstrap application starts through the same sequence as the shell: a context that fails
// ends the process through the one ending, with 101, before anything of the application runs.
TEST(BootstrapApp, AFailedContextEndsThroughTheOneEnding) {
  SetupApp s;
  std::vector<int> endings;
  std::string text;
  ::testing::internal::CaptureStderr();
  try {
    // The ending is replaced by one that records its code and returns. The test process therefore
    // survives, and the panic travels on out of start to the catch below.
    s.start({}, [&endings](BootstrapAppOptions& options) {
      options.build_context = [](std::optional<context::ApplicationContext>&, context::AssetStore) {
        common::panic("broken");
      };
      options.end_after_context_panic = [&endings](int code) { endings.push_back(code); };
    });
  } catch (const common::Panic& p) {
    // This is the outer panic's message, not the "broken" thrown inside build_context.
    text = p.info().message.value_or("");
  }
  // Capturing must stop before the expectations run, or their own failure output would be
  // swallowed with it.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(endings, std::vector<int>{101});
  EXPECT_EQ(text, "the generated application context panicked during creation");
  EXPECT_NE(err.find("the generated application context panicked during creation\n"), std::string::npos) << err;
  // Neither the application object nor its window exists, so the failure came before either was
  // made.
  EXPECT_FALSE(s.application);
  EXPECT_FALSE(s.backend->window("bootstrap"));
}

TEST(BootstrapCommandLayer, NamesAndArguments) {
  SetupApp s;
  s.start();
  // Command names are matched exactly, without folding case or trimming: the name with a trailing
  // space comes back with that space, hence the two spaces before "not found". A missing id, a
  // number and an array holding a valid id all give the same argument error.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"Component_Catalog", Json::object(), "Command Component_Catalog not found"},
      {"component_catalog ", Json::object(), "Command component_catalog  not found"},
      {"download_component", Json::object(), "command download_component needs a valid argument id"},
      {"download_component", Json{{"id", 7}}, "command download_component needs a valid argument id"},
      {"download_component", Json{{"id", Json::array({"runtime-linux-x64-001"})}},
       "command download_component needs a valid argument id"},
      {"memory_setup_save", Json::object(), "command memory_setup_save needs a valid argument preferences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = s.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // A malformed record is refused with the reader's message, before the gate is looked at.
  Reply r = s.call("memory_setup_save", Json{{"preferences", Json{{"schemaVersion", 1}, {"colour", true}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.error.starts_with("command memory_setup_save needs a valid argument preferences: unknown field `colour`"))
      << r.error;
  // Bad arguments are refused before a download begins, so they leave no line in the download log.
  EXPECT_FALSE(std::filesystem::exists(s.app_data / common::kSetupDownloadLog));
}

TEST(BootstrapCommandLayer, MemoryCommandsThroughThePage) {
  SetupApp s;
  s.start();
  // No lock-state file has been written yet, and that counts as not signed in.
  Reply locked = s.call("memory_setup_status");
  EXPECT_EQ(locked.error, kTextSignInFirst);

  const std::string account = "00112233aabbccdd";
  std::filesystem::create_directories(s.app_data / "accounts" / account / "data");
  // The time comes from the fixture's fake clock, so the age of the last server contact is exact
  // and does not drift with the machine's speed.
  const double now = common::unix_seconds(s.clock.wall_now());
  ASSERT_TRUE(common::write_file(s.app_data / common::kLockStateFile,
                                 Json{{"account_id", account}, {"state", "open"}, {"last_server_ok", now - 599}}.dump())
                  .has_value());
  // The record is given here as a plain array of eight values in field order, and the reader takes
  // it as well as the object form.
  Reply saved = s.call("memory_setup_save", Json{{"preferences", {1, true, true, false, true, false, false, false}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["configured"], true);
  EXPECT_EQ(saved.value["preferences"]["autoRead"], false);
  EXPECT_EQ(saved.value["status"], "awaiting-runtime-and-explicit-folder-grants");
  // The last contact was 599 seconds old when the save was accepted; two more seconds make it 601,
  // and the same account is asked to sign in again.
  s.clock.advance(2s);
  EXPECT_EQ(s.call("memory_setup_status").error, kTextSignInFirst);

  SetupApp none;
  none.start([](BootstrapServices& services) { services.app_data = [] { return std::optional<Path>(); }; });
  // With no app-data folder the answer names that, not the missing sign-in.
  EXPECT_EQ(none.call("memory_setup_status").error, kTextNoPrivateDir);
}

}  // namespace
}  // namespace vostrel::bootstrap
