// The real desktop on Linux: GTK 3 windows holding WebKitGTK web views, and a tray through the
// Ayatana application indicator. The loop is GTK's main loop on the thread that calls begin().
//
// The bridge's backend side lives in a script world of its own (`kBridgeWorld`): its script runs
// at the start of every top-level document, decides there whether the document is an own page and
// so which key its calls carry, and alone can reach the message handler. The page's world sees
// neither the keys nor the handler: it hands its calls over as DOM events on its window. Own
// pages never load in a frame.
#pragma once

#include <memory>

#include "platform/app/backend.hpp"

namespace vostrel::platform::app {

struct GtkBackendState;

// Names the program to the desktop and opens the display, on the thread that runs the loop: the
// program name and window class are the application id "com.vostrox.shell" (WM_CLASS on X11,
// the app id on Wayland), the name of the desktop entry, so that docks and task switchers match
// the windows to it. begin() calls it too; a second call answers as the first. The reason when no
// display opens ("neither DISPLAY nor WAYLAND_DISPLAY is set", "DISPLAY=:5 did not open").
std::expected<void, std::string> open_desktop_display();

// The script world of the bridge's backend side, and the events that carry calls and replies
// between it and the page's world: "<id>:<text>" in the event's detail. The web view runs the two
// worlds' start scripts in no fixed order, so the two sides greet each other: the page's side
// holds its calls until the backend's side says it listens.
inline constexpr std::string_view kBridgeWorld = "vostrel-bridge";
inline constexpr std::string_view kBridgeCallEvent = "vostrel-ipc-call";
inline constexpr std::string_view kBridgeReplyEvent = "vostrel-ipc-reply";
inline constexpr std::string_view kBridgeHelloEvent = "vostrel-ipc-hello";
inline constexpr std::string_view kBridgeReadyEvent = "vostrel-ipc-ready";

struct GtkBackendOptions {
  // Where the tray icon is written for the indicator, which takes a file path.
  std::filesystem::path icon_dir{};
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;

  std::string_view name() const override { return "gtk"; }
  void attach(BackendSink* sink) override;
  void set_bridge_keys(BridgeKeys keys) override;
  std::expected<void, std::string> begin() override;
  int run_loop() override;
  void quit(int code) override;
  bool post(std::function<void()> task) override;
  void drop_posted() override;
  bool on_loop_thread() const override;
  std::string ipc_transport_script() const override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> create_window(const WindowSpec& desc) override;
  void destroy_window(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void set_focus(const std::string& label) override;
  void navigate(const std::string& label, const std::string& url) override;
  void reload(const std::string& label) override;
  void eval_script(const std::string& label, const std::string& script) override;
  void set_title(const std::string& label, const std::string& title) override;
  void set_size(const std::string& label, LogicalSize size) override;
  void set_position(const std::string& label, LogicalPosition position) override;
  void set_always_on_top(const std::string& label, bool on) override;
  bool is_visible(const std::string& label) const override;
  bool is_minimized(const std::string& label) const override;
  PhysicalSize inner_size(const std::string& label) const override;
  double scale_factor(const std::string& label) const override;
  std::string current_url(const std::string& label) const override;
  std::expected<void, std::string> create_tray(const TraySpec& desc) override;
  void set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
  void set_tray_icon(const std::string& tray_id, const std::string& icon_png) override;
  void set_menu_item_text(const std::string& tray_id, const std::string& item_id, const std::string& text) override;
  void set_menu_item_enabled(const std::string& tray_id, const std::string& item_id, bool enabled) override;

  // For tests on a real display: the toolkit's window (a GtkWindow*) and a menu item's label.
  void* native_window(const std::string& label) const;
  std::optional<std::string> menu_item_label(const std::string& tray_id, const std::string& item_id) const;
  std::optional<bool> menu_item_enabled(const std::string& tray_id, const std::string& item_id) const;
  // A PNG of the web view's visible part, delivered on the loop thread (none on failure).
  void snapshot_png(const std::string& label, std::function<void(std::optional<std::string>)> done);
  // Ends the web view's web process, as a crash would.
  bool terminate_web_process(const std::string& label);

 private:
  std::unique_ptr<GtkBackendState> state_;
};

}  // namespace vostrel::platform::app
