// The framework's inner record behind every App handle; private to src/platform/app.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/worker_set.hpp"
#include "platform/app/backend.hpp"

namespace vostrel::platform::app {

struct Listener {
  std::string event;
  std::uint32_t handler = 0;  // the page-side callback id
};

struct WindowEntry {
  NavigationGuard on_navigation;
  NewWindowHandler on_new_window;
  TitleHandler on_document_title;
  std::map<std::uint32_t, Listener> listeners;  // by listener id
};

struct TrayEntry {
  TrayMenuHandler on_menu_event;
  std::vector<std::string> item_ids;
};

struct AppCore final : BackendSink, std::enable_shared_from_this<AppCore> {
  std::shared_ptr<Backend> backend;
  std::vector<Plugin> plugins;
  SetupHook setup;
  PageLoadHandler page_load_handler;
  CommandHandler invoke_handler;
  PermissionCheck permission_check;
  std::vector<std::string> init_scripts;  // the bridge first
  PageServer page_server;
  std::string window_icon_png;  // every window's icon; empty: the desktop's default
  RestartExec restart_exec;
  RunEventHandler handler;
  std::string run_key;     // added to the calls of own pages
  std::string remote_key;  // added to the calls of every other document
  std::vector<std::string> argv;
  std::string exe_path;  // the program's path as it was at start

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

  // Loop thread only.
  std::map<std::string, WindowEntry> windows;
  std::map<std::string, TrayEntry> trays;
  std::uint32_t next_listener_id = 1;

  mutable std::mutex resources_mutex;
  std::map<std::string, std::shared_ptr<ResourceTable>> resources;

  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> state;

  std::mutex release_mutex;
  std::vector<std::function<void()>> release_hooks;

  // The threads the application owns (App::start_thread).
  common::WorkerSet threads;

  // Stops and joins the threads the application still owns.
  ~AppCore() override;

  App handle() { return App(shared_from_this()); }
  void dispatch(RunEvent& event);
  bool post_or_run(std::function<void()> task);
  void request_exit(int code);
  void finish(int code);
  void run_release_hooks();
  // Drops the posted tasks the loop will not run, then stops and joins the owned threads.
  void end_threads();
  void emit_to_window(const std::string& label, const std::string& event, const Json& payload);
  void handle_ipc(const std::string& label, const std::string& page_url, std::string message, IpcReply reply);
  void route_command(Invoke& invoke);
  void builtin_event_command(Invoke& invoke);
  void builtin_resources_command(Invoke& invoke);

  // BackendSink
  void page_load(const std::string& label, const std::string& url, PageLoadPhase phase) override;
  void title_changed(const std::string& label, const std::string& title) override;
  bool navigation_requested(const std::string& label, const std::string& url) override;
  void new_window_requested(const std::string& label, const std::string& url) override;
  bool close_requested(const std::string& label) override;
  void window_destroyed(const std::string& label) override;
  void ipc_message(const std::string& label, const std::string& page_url, std::string message, IpcReply reply) override;
  void tray_menu_clicked(const std::string& tray_id, const std::string& item_id) override;
  PageResponse serve_page(std::string_view path) override;
};

// The script that hands `payload` to the page-side callback `id`.
std::string dispatch_script(std::uint32_t id, const Json& payload);

}  // namespace vostrel::platform::app
