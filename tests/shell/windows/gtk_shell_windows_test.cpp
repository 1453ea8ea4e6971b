// The three windows of a shell start on the gtk backend on a virtual display, read back from the
// X server with xwininfo and xprop: sizes, positions, and the badge's flags.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/gtk/gtk_backend.hpp"
#include "platform/app/window_fit.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/shell_windows.hpp"
#include "support/gtk_loop.hpp"
#include "support/temp_dir.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;
using platform::app::AppBuilder;
using platform::app::GtkBackend;
using platform::app::PageResponse;

using vostrel::test::wait_for;

using vostrel::test::settle;

// The -1 defaults keep a window that was never read from matching: no expected width, height or
// position in the test below is negative, so a missing read fails instead of comparing zeros.
struct XWindow {
  long x = -1, y = -1, width = -1, height = -1;
  std::string props;  // xprop's output
};

// The number after "name:" in xwininfo's output; -1 when missing.
long field(const std::string& text, const std::string& name) {
  // The first match counts and case matters. From "Width: 1280" the offset skips the name and the
  // colon, strtol skips the blanks, and the result is 1280.
  auto at = text.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// The values of a CARDINAL-like property in xprop's output ("NAME(TYPE) = 0x2, 0x0, ...").
std::vector<unsigned long> property_values(const std::string& props, const std::string& name) {
  std::vector<unsigned long> values;
  // The bracket ties the match to a property that has a value and a type, since xprop prints no
  // type for one it did not find.
  auto at = props.find(name + "(");
  if (at == std::string::npos) return values;
  auto eq = props.find(" = ", at);
  auto end = props.find('\n', at);
  // An equals sign past the line's end belongs to another property. On a last line without a
  // newline, end is npos, so this test passes and substr takes the rest of the text.
  if (eq == std::string::npos || eq > end) return values;
  std::stringstream list(props.substr(eq + 3, end - eq - 3));
  std::string item;
  while (std::getline(list, item, ',')) values.push_back(std::strtoul(item.c_str(), nullptr, 0));
  return values;
}

XWindow read_x_window(const std::string& title) {
  XWindow w;
  std::string info;
  // EXPECT is needed here because a fatal ASSERT cannot be used in a function that returns a
  // value. The title goes to the shell in single quotes, so it must not contain one.
  EXPECT_EQ(vostrel::test::run_shell("xwininfo -name '" + title + "'", &info), 0) << title;
  w.x = field(info, "Absolute upper-left X");
  w.y = field(info, "Absolute upper-left Y");
  w.width = field(info, "Width");
  w.height = field(info, "Height");
  EXPECT_EQ(vostrel::test::run_shell("xprop -name '" + title + "'", &w.props), 0) << title;
  return w;
}

TEST(GtkShellWindows, AShellStartsWindowsOnTheDisplay) {
  vostrel::test::TempDir dir("gtk-shell-windows");
  auto backend = std::make_shared<GtkBackend>(platform::app::GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;
  window_core::page_record_plugin(builder);
  builder.page_server([](std::string_view) {
    return PageResponse{.status = 200,
                        .content_type = "text/html",
                        .headers = {},
                        .body = "<!doctype html><html><body style=\"background:#01060c\"></body></html>"};
  });

  std::map<std::string, XWindow> seen;
  std::optional<platform::app::Monitor> monitor;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    // The app handle is copied so that the task does not depend on setup's reference. The results
    // are captured by reference, which holds because the test body stays in run_return while the
    // loop runs.
    app.post_to_main_thread([app, &seen, &monitor, backend]() mutable {
      monitor = app.primary_monitor();
      create_shell_windows(*make_shell_context(std::make_shared<ShellState>()).value(), app, WindowPlan{"", "", true});
      for (const char* label : {"main", "wizard", "mic-indicator"}) {
        auto window = app.window(label);
        ASSERT_TRUE(window.has_value()) << label;
        (void)window->show();
      }
      ASSERT_TRUE(wait_for([&] {
        for (const char* label : {"main", "wizard", "mic-indicator"}) {
          // A window without a native widget yet counts as not mapped, so the wait goes on instead
          // of passing null to GTK.
          auto* w = static_cast<GtkWidget*>(backend->native_window(label));
          if (!w || !gtk_widget_get_mapped(w)) return false;
        }
        return true;
      })) << "the windows were never mapped";
      // Mapped is GTK's own view of the widget. The final position and the state properties may
      // reach the X server a little later, so the reading waits.
      settle(500);
      // X finds the windows by title, not by label, so these strings must equal the titles the
      // shell gives them; otherwise xwininfo finds nothing and the read fails.
      for (const char* title : {"Vostrel", "Vostrel setup", "Microphone active"}) seen[title] = read_x_window(title);
      // The exit comes after the reads, which need the windows still on the display.
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(backend);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run_return({}), 0);

  ASSERT_TRUE(monitor.has_value());
  // The expected sizes rest on a display 1920 pixels wide, so a different virtual screen shows up
  // here first.
  EXPECT_EQ(monitor->work_area.width, 1920u);
  const auto main_fit = platform::app::fit_window_to_monitor(monitor, 1280, 800);
  const auto wizard_fit = platform::app::fit_window_to_monitor(monitor, 720, 560);
  struct Expect {
    const char* title;
    double width, height, x, y;
  };
  const Expect expected[] = {
      {"Vostrel", main_fit.size.width, main_fit.size.height, main_fit.position.x, main_fit.position.y},
      {"Vostrel setup", wizard_fit.size.width, wizard_fit.size.height, wizard_fit.position.x, wizard_fit.position.y},
      {"Microphone active", 214, 48, 18, 54},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    // Indexing the map creates an entry for a title that was never read, and its -1 values then
    // fail the checks below.
    const auto& w = seen[e.title];
    // The fit works in fractions while X reports whole pixels, so the expected values are rounded
    // first.
    EXPECT_EQ(w.width, std::lround(e.width));
    EXPECT_EQ(w.height, std::lround(e.height));
    EXPECT_EQ(w.x, std::lround(e.x));
    EXPECT_EQ(w.y, std::lround(e.y));
  }
  // The loop above would also agree with a fit that had shrunk the window; these two lines require
  // the full 1280 by 800.
  EXPECT_EQ(seen["Vostrel"].width, 1280);
  EXPECT_EQ(seen["Vostrel"].height, 800);

  const std::string& badge = seen["Microphone active"].props;
  // The whole property dump is searched. The allowed-actions list does not confuse it, because its
  // entries are spelled _NET_WM_ACTION_.
  EXPECT_NE(badge.find("_NET_WM_STATE_ABOVE"), std::string::npos) << badge;
  EXPECT_NE(badge.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << badge;
  EXPECT_EQ(badge.find("_NET_WM_STATE_BELOW"), std::string::npos) << badge;
  // Motif hints with the decorations flag set and no decorations: a window without a frame.
  auto motif = property_values(badge, "_MOTIF_WM_HINTS");
  // Fatal, because the lines below index elements 0 and 2.
  ASSERT_GE(motif.size(), 3u) << badge;
  // Element 0 holds the flags and element 2 the decorations. A zero in element 2 means no frame
  // only while bit 2 of the flags is set, so both are checked.
  EXPECT_TRUE(motif[0] & 2u) << badge;
  EXPECT_EQ(motif[2], 0u) << badge;
  // The other two windows must lack the badge's states, which shows that the flags are not simply
  // set on every shell window.
  for (const char* title : {"Vostrel", "Vostrel setup"}) {
    EXPECT_EQ(seen[title].props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << title;
    EXPECT_EQ(seen[title].props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << title;
  }
}

}  // namespace
}  // namespace vostrel::shell
