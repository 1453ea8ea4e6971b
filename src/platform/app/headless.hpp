// The headless backend: windows, web views and the tray as in-process records, no toolkit. The
// loop runs on the thread that calls begin()/run_loop(); tests drive what a user or a page would
// do (loads, titles, close requests, tray clicks, IPC calls) and read every record back.
//
// Driving calls work from any thread: on the loop thread (or before the loop is bound) they run at
// once; from another thread they are posted and waited for. A test that drives the loop itself
// calls App::start on its own thread and then pump() to run posted tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/app/backend.hpp"

namespace vostrel::platform::app {

// One window's record: its settings as built and as changed since, its state, and every operation
// in order ("show", "hide", "unminimize", "focus", "navigate <url>", "reload", "eval",
// "title <text>", "size <w>x<h>", "position <x>,<y>", "always-on-top <0|1>", "destroy").
struct HeadlessWindow {
  WindowSpec desc{};
  std::string url{};  // current address; empty when the guards refused the first load
  std::string document_title{};
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  std::vector<std::string> operations{};
  std::vector<std::string> evaluated_scripts{};
};

struct HeadlessMenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool separator = false;
};
struct HeadlessTray {
  std::string id{};
  std::string tooltip{};
  std::string icon_png{};
  std::vector<HeadlessMenuItem> items{};
};

class HeadlessBackend : public Backend {
 public:
  // One 1920 by 1080 monitor at scale 1 with a 40-pixel panel at the bottom.
  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- Backend
  std::string_view name() const override { return "headless"; }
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

  // ---- Configuration
  // The first monitor is the primary one.
  void set_monitors(std::vector<Monitor> monitors);

  // ---- Driving (any thread)
  // Runs posted tasks on the loop thread until none is left; returns how many ran.
  std::size_t pump();
  // Blocks until at least n posted tasks wait for the loop.
  void wait_for_posted(std::size_t n);
  // The page of `label` loads url: the navigation guards are asked first; when they allow it, the
  // address changes and the page-load handler hears started, then finished. False when refused.
  bool load_page(const std::string& label, const std::string& url);
  // Only the started or only the finished report, without asking the guards.
  void report_page_load(const std::string& label, const std::string& url, PageLoadPhase phase);
  // Asks the guards about a navigation; when allowed, the address changes (no load reports).
  bool request_navigation(const std::string& label, const std::string& url);
  void request_new_window(const std::string& label, const std::string& url);
  void set_document_title(const std::string& label, const std::string& title);
  // The user closes the window: true when it was destroyed.
  bool request_close(const std::string& label);
  void minimize(const std::string& label);
  void click_tray_item(const std::string& tray_id, const std::string& item_id);
  // Delivers one raw bridge message from the web view `label` at its current address; the future
  // holds the reply text ("" for a dropped call) once the application answers.
  std::future<std::string> ipc_raw(const std::string& label, std::string message);
  // Builds the message the bridge would send and delivers it. A window has one document here, at
  // its current address: the run key when that address is on the own origin, else the remote key.
  std::future<std::string> invoke(const std::string& label, const std::string& command, Json args);
  PageResponse fetch_page(std::string_view path);

  // ---- Records (any thread)
  std::optional<HeadlessWindow> window(const std::string& label) const;  // destroyed ones too
  std::vector<HeadlessWindow> windows() const;
  std::optional<HeadlessTray> tray(const std::string& id) const;
  std::optional<int> exit_code() const;

 private:
  template <class F>
  auto on_loop(F&& f) -> decltype(f());
  std::expected<void, std::string> record_window(const WindowSpec& desc);
  HeadlessWindow* live(const std::string& label);
  const HeadlessWindow* live(const std::string& label) const;
  void op(const std::string& label, std::string text);

  BackendSink* sink_ = nullptr;
  mutable std::mutex mutex_;  // the records and the queue
  std::condition_variable queue_changed_{};
  std::deque<std::function<void()>> queue_;
  std::optional<std::thread::id> loop_thread_{};
  bool quitting_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_{};
  std::vector<Monitor> monitors_{};
  std::map<std::string, HeadlessWindow> windows_{};
  std::map<std::string, HeadlessTray> trays_{};
  BridgeKeys keys_{};
};

}  // namespace vostrel::platform::app
