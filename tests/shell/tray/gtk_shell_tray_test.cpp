// The shell application's tray on the desktop backend, read as a panel reads it: over the session
// bus, the indicator's properties (its title carries the tooltip text, its icon the program's
// picture) and its exported menu (labels, enabled states and separators in the order shown).
// Runs on a virtual display with a session bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "context/asset_store.hpp"
#include "context/window_icon.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "shell/shell_app.hpp"
#include "support/gtk_loop.hpp"
#include "support/indicator_bus.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;

constexpr const char* kIndicatorPath = "/org/ayatana/NotificationItem/tray";

// A property of the indicator item, as text ("<error>" when the call failed).
std::string item_property(GDBusConnection* bus, const char* name) {
  return test::indicator_property(bus, kIndicatorPath, name);
}

struct ExportedEntry {
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const ExportedEntry&, const ExportedEntry&) = default;
};

void PrintTo(const ExportedEntry& e, std::ostream* out) {
  *out << (e.separator ? std::string("separator") : "\"" + e.label + "\"" + (e.enabled ? "" : " disabled"));
}

// The menu's top level as the menu exporter lays it out: (revision, (id, properties, children));
// none while the exporter has not published the menu's object (the item names its path first).
std::optional<std::vector<ExportedEntry>> exported_menu(GDBusConnection* bus, const std::string& menu_path) {
  std::vector<ExportedEntry> entries;
  test::BusReply reply;
  test::own_bus_call(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), reply);
  if (!reply.value) return std::nullopt;
  GVariant* layout = g_variant_get_child_value(reply.value, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    ExportedEntry entry;
    const char* text = nullptr;
    if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") entry.separator = true;
    if (!entry.separator && g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (entry.separator) entry.enabled = true;
    gboolean visible = TRUE;
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return entries;
}

TEST(GtkShellTray, ThePanelsViewOfTheTrayMatchesTheMenuWithTheProgramsPicture) {
  test::TempDir dir{"vostrel-gtk-tray"};
  const common::Path data = dir / "data";
  fs::create_directories(data);
  common::write_file(data / "voice.enabled", "1\n").value();

  ShellAppOptions options;
  options.backend = std::make_shared<app::GtkBackend>(app::GtkBackendOptions{.icon_dir = dir / "icons"});
  options.instance.dir = dir.path();
  options.setup_inputs.product_root = dir / "runtime";
  options.setup_inputs.recheck = [](const common::Path&) { return true; };
  options.setup_inputs.mark = []() -> common::IoResult<void> { return {}; };
  options.setup_environment.app_data_dir = [data]() -> std::expected<common::Path, std::string> { return data; };
  options.setup_environment.profile_dir = [data]() -> std::optional<common::Path> { return data / "home"; };
  // The worker threads are not this test's subject; their start is recorded, their bodies dropped.
  std::vector<std::string> workers;
  options.setup_environment.start_worker = [&workers](std::string_view which, WorkerBody) {
    workers.emplace_back(which);
  };
  ShellApp shell = build_shell_app(std::move(options));
  app::App application = shell.app;
  application.start(shell.on_run_event);
  EXPECT_EQ(workers.size(), 5u);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  // The indicator exports itself once its own connection is up.
  ASSERT_TRUE(test::wait_for([&] { return item_property(bus, "Id") == "tray"; }));
  // Indicators have no tooltip of their own: the title carries its text.
  EXPECT_EQ(item_property(bus, "Title"), "Vostrel - Starting…");
  const std::string icon_file = item_property(bus, "IconName");
  const auto png = context::get(context::embedded_pages(), context::kWindowIconKey);
  ASSERT_TRUE(png);
  EXPECT_EQ(common::read_file(icon_file), *png) << icon_file;

  const std::string menu_path = item_property(bus, "Menu");
  ASSERT_FALSE(menu_path.empty());
  const std::vector<ExportedEntry> expected{
      {"Starting…", false, false},
      {"Wake word: On, not listening", true, false},
      {"Microphone: Off", false, false},
      {"", true, true},
      {"Update status unavailable", false, false},
      {"Check for updates…", true, false},
      {"Open Vostrel", true, false},
      {"Dashboard", true, false},
      {"Setup wizard…", true, false},
      {"", true, true},
      {"Quit Vostrel", true, false},
  };
  std::optional<std::vector<ExportedEntry>> exported;
  ASSERT_TRUE(test::wait_for([&] { return (exported = exported_menu(bus, menu_path)).has_value(); }))
      << "the menu was never published at " << menu_path;
  EXPECT_EQ(*exported, expected);

  // Another process on the bus sees the same: the developer tool's reader, which the end-to-end
  // test uses on the real program. The loop answers while it asks.
  const common::Path out_file = dir / "tray-read.json";
  const std::string command =
      "'" + test::built_file(VOSTREL_DEVTOOL) + "' tray-read --id tray > '" + out_file.string() + "'";
  gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()),
                   nullptr};
  GPid reader = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &reader, nullptr));
  struct Ended {
    bool done = false;
    int status = -1;
  } ended;
  g_child_watch_add(
      reader,
      [](GPid pid, gint status, gpointer data) {
        auto* e = static_cast<Ended*>(data);
        e->status = status;
        e->done = true;
        g_spawn_close_pid(pid);
      },
      &ended);
  ASSERT_TRUE(test::wait_for([&] { return ended.done; }));
  ASSERT_TRUE(g_spawn_check_wait_status(ended.status, nullptr));
  auto read_back = common::read_json_strict(common::read_file(out_file).value_or(""));
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ((*read_back)["title"], "Vostrel - Starting…");
  EXPECT_EQ((*read_back)["icon_file"], icon_file);
  std::vector<ExportedEntry> seen;
  for (const auto& entry : (*read_back)["menu"])
    if (entry["visible"].get<bool>())
      seen.push_back({entry["separator"].get<bool>() ? std::string() : entry["label"].get<std::string>(),
                      entry["separator"].get<bool>() || entry["enabled"].get<bool>(), entry["separator"].get<bool>()});
  EXPECT_EQ(seen, expected);

  // A tooltip change reaches the title a panel reads.
  ASSERT_TRUE(*shell.outcome && (*shell.outcome)->tray);
  set_tray_tooltip(application, (*shell.outcome)->tray->tooltip->pending,
                   "Vostrel - Running in the background - Microphone on");
  EXPECT_TRUE(test::wait_for(
      [&] { return item_property(bus, "Title") == "Vostrel - Running in the background - Microphone on"; }));
  g_object_unref(bus);
}

}  // namespace
}  // namespace vostrel::shell
