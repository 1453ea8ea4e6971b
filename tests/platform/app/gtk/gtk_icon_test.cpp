// The program's icon on a real (virtual) display: a window's icon property as the window manager
// reads it (xprop) and the tray's picture as a panel reads it over the session bus. Runs under
// tests/xvfb-run: a virtual display and a session bus of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After the test framework: the X headers define None and Bool, names the framework uses.
#include <gdk/gdkx.h>
#undef None
#undef Bool

#include <sstream>

#include "common/io.hpp"
#include "context/window_icon.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "support/gtk_loop.hpp"
#include "support/indicator_bus.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform::app {
namespace {

// The numbers of a 32-bit cardinal property as xprop prints them ("NAME = 1, 2, 3").
std::vector<std::uint64_t> cardinals(const std::string& xprop_output) {
  std::vector<std::uint64_t> out;
  auto eq = xprop_output.find('=');
  if (eq == std::string::npos) return out;
  std::istringstream in(xprop_output.substr(eq + 1));
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoull(item));
  return out;
}

TEST(GtkIcon, WindowsAndTrayShowTheProgramsIcon) {
  test::TempDir dir;
  const auto png = context::get(context::embedded_pages(), context::kWindowIconKey);
  ASSERT_TRUE(png);
  const auto icon = context::decode_rgba_png(*png);
  ASSERT_TRUE(icon);

  auto backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;
  builder.window_icon(*png);
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    for (const char* label : {"main", "wizard"}) {
      auto made = app.create_window({.label = label, .url = "about:blank", .title = label, .inner_size = {320, 240}});
      if (!made) return std::unexpected(made.error());
    }
    auto tray = app.create_tray({.id = "tray",
                                 .tooltip = "Vostrel",
                                 .icon_png = *png,
                                 .menu = {{.id = "quit", .text = "Quit"}},
                                 .on_menu_event = {}});
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  auto app = builder.build(backend);
  ASSERT_TRUE(app) << app.error();
  app->start({});

  // The window manager's view: _NET_WM_ICON holds width, height, then ARGB pixels.
  for (const char* label : {"main", "wizard"}) {
    SCOPED_TRACE(label);
    auto* window = static_cast<GtkWidget*>(backend->native_window(label));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::wait_for([&] { return gtk_widget_get_realized(window); }));
    gdk_display_sync(gdk_display_get_default());
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    std::string out;
    ASSERT_EQ(
        test::run_shell("xprop -len 1048576 -id " + std::to_string(xid) + " -f _NET_WM_ICON 32c _NET_WM_ICON", &out),
        0);
    const auto values = cardinals(out);
    ASSERT_GE(values.size(), 2u) << out.substr(0, 200);
    ASSERT_EQ(values[0], icon->width);
    ASSERT_EQ(values[1], icon->height);
    ASSERT_GE(values.size(), 2u + std::size_t{icon->width} * icon->height);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < std::size_t{icon->width} * icon->height; ++i) {
      const std::uint8_t* p = &icon->pixels[i * 4];
      const std::uint64_t argb =
          (std::uint64_t{p[3]} << 24) | (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
      // A fully transparent pixel carries no colour.
      if (p[3] == 0 ? (values[2 + i] >> 24) != 0 : values[2 + i] != argb) ++differing;
    }
    EXPECT_EQ(differing, 0u);
  }

  // A panel's view: the indicator's icon name is a file that holds the icon.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The indicator exports its object from the loop once it has the bus: ask until it answers.
  const std::string path = test::indicator_item_path("tray");
  std::string icon_name;
  test::wait_for([&] { return !(icon_name = test::indicator_property(bus, path, "IconName")).starts_with("<"); });
  g_object_unref(bus);
  ASSERT_FALSE(icon_name.empty());
  ASSERT_FALSE(icon_name.starts_with("<")) << icon_name;
  EXPECT_EQ(common::read_file(icon_name), *png) << icon_name;
}

}  // namespace
}  // namespace vostrel::platform::app
