// What a desktop backend gives the framework: an event loop, web-view windows and a tray. The
// framework (app.cpp) keeps the application's logic; a backend only carries out operations and
// reports what the user and the pages did through `BackendSink`. Two backends exist: headless
// (in-process records, for tests) and gtk (the real desktop).
//
// Unless said otherwise, the framework calls a backend only on the loop thread, and a backend
// calls the sink only on the loop thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.hpp"

namespace vostrel::platform::app {

// The keys of one run that the backend's side of the bridge adds to every call it carries: the run
// key when the calling document was an own page when its scripts started
// (common::own_document_test_script), the remote key otherwise. The backend keeps both where no
// page script can read them, and never lets a page's call choose its key.
struct BridgeKeys {
  std::string run_key{};
  std::string remote_key{};
};

// A window as the backend builds it: the settings of WindowConfig without the callbacks (the
// framework keeps those) and the full list of initialization scripts, in order: the page's side
// of the bridge, the application-wide scripts, the window's own. Scripts run at document start,
// top frame only, before any script of the page.
struct WindowSpec {
  std::string label{};
  std::string url{};
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position{};
  bool visible = true;
  bool always_on_top = false;
  bool decorations = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool focused = true;
  std::optional<Rgba> window_background{};
  std::optional<Rgba> webview_background{};
  std::vector<std::string> init_scripts{};
  // The window's icon as PNG bytes; empty: the desktop's default.
  std::string icon_png{};
};

// The answer to one IPC message: the reply text, or none for a dropped call (the backend then
// answers the page with an empty text). Called exactly once, on the loop thread.
using IpcReply = std::function<void(std::string reply)>;

class BackendSink {
 public:
  virtual ~BackendSink() = default;
  virtual void page_load(const std::string& label, const std::string& url, PageLoadPhase phase) = 0;
  virtual void title_changed(const std::string& label, const std::string& title) = 0;
  // True lets the navigation go on. Asked for every top-frame navigation, the first load included.
  virtual bool navigation_requested(const std::string& label, const std::string& url) = 0;
  // The backend refuses the new window whatever the answer; this only reports it.
  virtual void new_window_requested(const std::string& label, const std::string& url) = 0;
  // True lets the window close; the backend then destroys it and reports window_destroyed.
  virtual bool close_requested(const std::string& label) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  // One message from the bridge of the web view `label`, whose address is page_url when the
  // message arrives (the window may already be loading another document than the caller's).
  virtual void ipc_message(const std::string& label, const std::string& page_url, std::string message,
                           IpcReply reply) = 0;
  virtual void tray_menu_clicked(const std::string& tray_id, const std::string& item_id) = 0;
  // The own-page scheme's answer for a path; may be called on any thread.
  virtual PageResponse serve_page(std::string_view path) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  // Set once, before begin().
  virtual void attach(BackendSink* sink) = 0;
  // Set once, before begin().
  virtual void set_bridge_keys(BridgeKeys keys) = 0;

  // Binds the loop to the calling thread (and initialises the toolkit).
  virtual std::expected<void, std::string> begin() = 0;
  // Runs the loop on the bound thread until quit; returns the code given to quit.
  virtual int run_loop() = 0;
  // Ends the loop with the code; later posts are refused.
  virtual void quit(int code) = 0;
  // Any thread. Runs the task on the loop; false once the loop has ended. Tasks posted before the
  // loop runs wait for it.
  virtual bool post(std::function<void()> task) = 0;
  // Any thread: the tasks posted but not run yet are destroyed without running (the loop has ended,
  // or its application is gone), so that a thread waiting for one's answer is let go.
  virtual void drop_posted() = 0;
  // Any thread.
  virtual bool on_loop_thread() const = 0;

  // A JavaScript function expression `(text) => Promise<text>` that carries one IPC message
  // ({"cmd","args"}, no key) from the page's side of the bridge to the backend's side, which adds
  // the document's key and hands it to ipc_message, and carries the reply back.
  virtual std::string ipc_transport_script() const = 0;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  virtual std::expected<void, std::string> create_window(const WindowSpec& desc) = 0;
  // Destroys the window and reports window_destroyed.
  virtual void destroy_window(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void set_focus(const std::string& label) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual void reload(const std::string& label) = 0;
  virtual void eval_script(const std::string& label, const std::string& script) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  virtual void set_size(const std::string& label, LogicalSize size) = 0;
  virtual void set_position(const std::string& label, LogicalPosition position) = 0;
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  virtual bool is_minimized(const std::string& label) const = 0;
  virtual PhysicalSize inner_size(const std::string& label) const = 0;
  virtual double scale_factor(const std::string& label) const = 0;
  virtual std::string current_url(const std::string& label) const = 0;

  virtual std::expected<void, std::string> create_tray(const TraySpec& desc) = 0;
  virtual void set_tray_tooltip(const std::string& tray_id, const std::string& text) = 0;
  virtual void set_tray_icon(const std::string& tray_id, const std::string& icon_png) = 0;
  virtual void set_menu_item_text(const std::string& tray_id, const std::string& item_id, const std::string& text) = 0;
  virtual void set_menu_item_enabled(const std::string& tray_id, const std::string& item_id, bool enabled) = 0;
};

}  // namespace vostrel::platform::app
