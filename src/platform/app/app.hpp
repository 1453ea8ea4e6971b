// The desktop web-view application framework the shell is written against: an application built
// from plugins and hooks, an event loop that owns windows and the tray, IPC from pages decided by a
// permission check, named events and channels to pages, managed state and restart. The operating
// system's side lives behind `Backend` (backend.hpp): `headless` for tests, `gtk` for the desktop.
//
// Threads: the event loop owns windows and the tray. Window and tray operations called on another
// thread are posted to the loop; questions asked on another thread (is a window visible, the
// primary monitor) post and wait for the loop's answer. A post made on the loop thread runs at once.
// The application owns the threads started through `App::start_thread`: they are asked to stop at
// the Exit event and joined once the loop has ended, or when the application goes; they hold the
// application only through a `WeakApp`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace vostrel::platform::app {

using common::Json;

class App;
class Backend;
struct AppCore;

// ---------------------------------------------------------------------------------------------
// Geometry, colours and monitors.

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalSize {
  double width = 0, height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// One monitor in physical pixels; the work area leaves out panels and docks.
struct Monitor {
  std::string name{};
  PhysicalRect bounds{};
  PhysicalRect work_area{};
  double scale_factor = 1.0;
};

// ---------------------------------------------------------------------------------------------
// Run events. The handler gets the event by reference: a close request or an exit request can be
// prevented through it.

struct Ready {};
struct ExitRequested {
  std::optional<int> code{};  // the code given to App::exit
  bool prevented = false;
  void prevent() { prevented = true; }
};
struct Exit {
  int code = 0;
};
struct WindowCloseRequested {
  std::string label{};
  bool prevented = false;
  void prevent() { prevented = true; }
};
struct WindowDestroyed {
  std::string label{};
};
// A later start of the program handed over its command line and working folder.
struct SecondStart {
  std::vector<std::string> argv{};
  std::string cwd{};
};
using RunEvent = std::variant<Ready, ExitRequested, Exit, WindowCloseRequested, WindowDestroyed, SecondStart>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// ---------------------------------------------------------------------------------------------
// IPC from pages.
//
// The framework gives every web view, before any other initialization script, the bridge script
// (`ipc_bridge_script`). It defines the read-only global `__VOSTREL_IPC__` with:
//   invoke(cmd, args) -> Promise   resolves with the command's JSON answer, rejects with its error
//                                  text; a call the framework drops never settles
//   callback(fn) -> id             registers fn under a numeric id the framework can call
//   uncallback(id)
//   dispatch(id, payload)          called by the framework's own scripts to run a callback
// The page's side of the bridge holds no key: it hands the call, as the JSON text
// {"cmd":..,"args":{..}}, to the backend's side, which the page's scripts cannot reach or change.
// That side decides once per document, when the document's scripts start, which key the
// document's calls carry: the run key for a document that is an own page then
// (common::own_document_test_script), the remote key for any other (an error page, about:blank,
// a loopback page, a page still running while the window loads another). It adds the key, so a
// call travels to the application as {"cmd":..,"args":{..},"key":..}; the answer is
// {"ok":true,"value":..} or {"ok":false,"error":".."}. A dropped call is answered with an empty
// text, which the bridge ignores. Arguments are an object (absent or null reads as {}); any other
// value is refused with invalid_argument_text(cmd, "args") before a handler sees it.
//
// Trust: a call is local only when it carries the run key AND the window's address when it
// arrives is on the own origin; the permission check gets both facts (CommandCaller). A call
// with the remote key is a genuine call of a document that is not an own page: it is answered
// (refused by the grant), never dropped. Only a call with neither key is dropped.
//
// Built-in commands (each decided by the permission check like any other "plugin:" command):
//   "plugin:event|listen"   {event, handler: callback id}            -> listener id (number)
//   "plugin:event|unlisten" {event, eventId}                          -> null
//   "plugin:event|emit"     {event, payload?}                         -> null (every listener)
//   "plugin:event|emit_to"  {target: window label, event, payload?}   -> null
//   "plugin:resources|close" {rid}                                    -> null
// An event reaches a listener as dispatch(handler, {"event":name,"id":listenerId,"payload":..}).
// A channel argument is the object {"__vostrelChannel": <callback id>}; each message sent on it
// reaches the page as dispatch(id, message), in order.

// What the framework knows of a call. The labels and the URL are those of the web view that
// delivered it; nothing in the message can change them.
struct CommandCaller {
  std::string command{};  // the full name, "plugin:updater|check" or "component_catalog"
  std::string window_label{};
  std::string webview_label{};
  std::string page_url{};
  bool carries_run_key = false;     // its document was an own page when its scripts started
  bool carries_remote_key = false;  // its document was any other document
};

enum class CommandVerdict {
  drop,     // no answer to the page
  refuse,   // answered with `refusal_text`
  proceed,  // handed to the plugin or the application's command handler
};
struct PermissionAnswer {
  CommandVerdict verdict = CommandVerdict::proceed;
  std::string refusal_text{};
};
// Decides every call. Without one, calls without either key are dropped and the rest proceed.
using PermissionCheck = std::function<PermissionAnswer(const CommandCaller&)>;

// Texts of the framework's own answers.
inline constexpr std::string_view kCommandPrefix = "Command ";
inline constexpr std::string_view kNotFoundSuffix = " not found";
inline constexpr std::string_view kUnknownResourceId = "unknown resource id";
inline constexpr std::string_view kNoAnswer = "the command ended without an answer";
inline constexpr std::string_view kDroppedCallNote = "vostrel: dropped a page command call without a bridge key";
// "Command X not found".
std::string command_not_found_text(std::string_view command);
// The answer for a required argument that is missing or of the wrong JSON kind.
std::string invalid_argument_text(std::string_view command, std::string_view argument);

// The one answer of a call. Copies share it; the first answer wins, later ones are ignored. When
// the last copy goes without an answer, the page gets `kNoAnswer`. Usable from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value_or_error)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_{};
};

struct Invoke {
  std::string command{};       // for a plugin: the name after "|"; else the full name
  std::string full_command{};  // as the page sent it
  Json args = Json::object();
  std::string window_label{};
  std::string webview_label{};
  std::string page_url{};
  Responder responder{};
};
// Returns false when it does not know the command ("Command X not found" follows).
using CommandHandler = std::function<bool(App&, Invoke&)>;

// A page-side callback through which a command sends a sequence of JSON messages.
class Channel {
 public:
  // Reads a channel argument ({"__vostrelChannel": id}); none for any other value.
  static std::optional<Channel> from_arg(const App& app, std::string webview_label, const Json& arg);
  // Sends one message; false when the web view or the loop is gone. Any thread; order is kept.
  bool send(const Json& message) const;
  std::uint32_t id() const { return id_; }
  const std::string& webview_label() const { return webview_label_; }

 private:
  Channel(std::weak_ptr<AppCore> core, std::string webview_label, std::uint32_t id)
      : core_(std::move(core)), webview_label_(std::move(webview_label)), id_(id) {}
  std::weak_ptr<AppCore> core_{};
  std::string webview_label_{};
  std::uint32_t id_ = 0;
};

// Values a command keeps for a later call of the same web view, under numeric ids. The table ends
// with its web view. Any thread.
class ResourceTable {
 public:
  using Rid = std::uint32_t;

  template <class T>
  Rid add(std::shared_ptr<T> value, std::string type_name) {
    return add_erased(std::static_pointer_cast<void>(std::move(value)), typeid(T), std::move(type_name));
  }
  // Null for an unknown id or a resource of another kind.
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    auto entry = find(rid);
    if (!entry || entry->type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(entry->value);
  }
  bool remove(Rid rid);
  std::optional<std::string> type_name(Rid rid) const;
  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    std::shared_ptr<void> value{};
    std::type_index type = typeid(void);
    std::string type_name{};
  };
  Rid add_erased(std::shared_ptr<void> value, std::type_index type, std::string type_name);
  std::optional<Entry> find(Rid rid) const;
  mutable std::mutex mutex_;
  std::map<Rid, Entry> entries_{};
  Rid next_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Windows.

enum class PageLoadPhase { started, finished };
using PageLoadHandler = std::function<void(App&, const std::string& label, const std::string& url, PageLoadPhase)>;
// True lets the navigation go on.
using NavigationGuard = std::function<bool(App&, const std::string& label, const std::string& url)>;
// A page asked for a new window. The framework never opens one: the handler only learns the URL.
using NewWindowHandler = std::function<void(App&, const std::string& label, const std::string& url)>;
using TitleHandler = std::function<void(App&, const std::string& label, const std::string& title)>;

struct WindowConfig {
  std::string label{};
  std::string url{};  // absolute: an own page ("vostr://localhost/x.html") or an http(s) address
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position{};  // none: the backend centres the window
  bool visible = true;
  bool always_on_top = false;
  bool decorations = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool focused = true;
  std::optional<Rgba> window_background{};
  std::optional<Rgba> webview_background{};
  std::vector<std::string> init_scripts{};  // after the bridge and the application-wide scripts
  NavigationGuard on_navigation{};
  NewWindowHandler on_new_window{};
  TitleHandler on_document_title{};
};

// A window by label. Operations called off the loop thread are posted; they then answer success
// once posted. Questions called off the loop thread post and wait.
class Window {
 public:
  const std::string& label() const { return label_; }
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> navigate(std::string url) const;
  std::expected<void, std::string> reload() const;
  std::expected<void, std::string> eval(std::string script) const;
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> set_title(std::string title) const;
  std::expected<void, std::string> set_size(LogicalSize size) const;
  std::expected<void, std::string> set_position(LogicalPosition position) const;
  std::expected<void, std::string> set_always_on_top(bool on) const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<std::string, std::string> url() const;

 private:
  friend class App;
  Window(std::weak_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<AppCore> core_{};
  std::string label_{};
};

// ---------------------------------------------------------------------------------------------
// The tray.

struct MenuItemSpec {
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool separator = false;
  static MenuItemSpec make_separator() {
    return MenuItemSpec{.id = {}, .text = {}, .enabled = false, .separator = true};
  }
};
using TrayMenuHandler = std::function<void(App&, const std::string& item_id)>;

struct TraySpec {
  std::string id{};
  std::string tooltip{};
  std::string icon_png{};  // PNG bytes
  std::vector<MenuItemSpec> menu{};
  TrayMenuHandler on_menu_event{};
};

// A menu item's handle. Changes made off the loop thread are posted.
class MenuItemHandle {
 public:
  const std::string& tray_id() const { return tray_id_; }
  const std::string& id() const { return item_id_; }
  std::expected<void, std::string> set_text(std::string text) const;
  std::expected<void, std::string> set_enabled(bool enabled) const;

 private:
  friend class TrayHandle;
  MenuItemHandle(std::weak_ptr<AppCore> core, std::string tray_id, std::string item_id)
      : core_(std::move(core)), tray_id_(std::move(tray_id)), item_id_(std::move(item_id)) {}
  std::weak_ptr<AppCore> core_{};
  std::string tray_id_{};
  std::string item_id_{};
};

class TrayHandle {
 public:
  const std::string& id() const { return id_; }
  std::expected<void, std::string> set_tooltip(std::string text) const;
  std::expected<void, std::string> set_icon(std::string icon_png) const;
  // None when the menu has no item with that id (separators have none).
  std::optional<MenuItemHandle> item(const std::string& item_id) const;

 private:
  friend class App;
  TrayHandle(std::weak_ptr<AppCore> core, std::string id, std::vector<std::string> item_ids)
      : core_(std::move(core)), id_(std::move(id)), item_ids_(std::move(item_ids)) {}
  std::weak_ptr<AppCore> core_{};
  std::string id_{};
  std::vector<std::string> item_ids_{};
};

// ---------------------------------------------------------------------------------------------
// The page server of the own-page scheme.

struct PageResponse {
  int status = 200;
  std::string content_type{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};
// Given the request's path (with its query, if any), answers the page. Called on any thread.
using PageServer = std::function<PageResponse(std::string_view path)>;

// ---------------------------------------------------------------------------------------------
// Plugins and the builder.

struct Plugin {
  std::string name{};  // commands "plugin:<name>|<command>" go to on_command
  // Runs while the application is built, before the loop; an error fails the build.
  std::function<std::expected<void, std::string>(App&)> setup{};
  // Every plugin's hook must allow a navigation before the window's own guard is asked.
  NavigationGuard on_navigation{};
  CommandHandler on_command{};
  // Sees every run event before the application's handler.
  RunEventHandler on_event{};
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Stands in for starting the program anew; a test seam (by default a new detached process).
using RestartExec = std::function<void(const std::vector<std::string>& argv)>;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_page_load(PageLoadHandler handler);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& permission_check(PermissionCheck check);
  // Given to every web view, in the order added, after the bridge script.
  AppBuilder& init_script(std::string script);
  AppBuilder& page_server(PageServer server);
  AppBuilder& restart_exec(RestartExec exec);
  // The icon (PNG bytes) of every window the application creates.
  AppBuilder& window_icon(std::string png);
  // Fails with the first plugin setup's error, prefixed by the plugin's name.
  std::expected<App, std::string> build(std::shared_ptr<Backend> backend);

 private:
  std::vector<Plugin> plugins_{};
  SetupHook setup_{};
  PageLoadHandler page_load_{};
  CommandHandler invoke_handler_{};
  PermissionCheck permission_check_{};
  std::vector<std::string> init_scripts_{};
  PageServer page_server_{};
  RestartExec restart_exec_{};
  std::string window_icon_png_{};
};

// ---------------------------------------------------------------------------------------------
// The application handle: cheap to copy, safe to hand to other threads.

class App {
 public:
  // Binds the loop to the calling thread and reports Ready: plugins' event hooks, the setup hook
  // (an error panics with "Failed to setup app: " and the error), then the handler. For tests that
  // drive the loop themselves; run and run_return call it.
  void start(RunEventHandler handler);
  // Runs the loop on the calling thread until exit; returns the exit code.
  int run_return(RunEventHandler handler);
  // Runs the loop and ends the process with the exit code.
  [[noreturn]] void run(RunEventHandler handler);

  bool on_main_thread() const;
  // False once the loop has ended. Posts made before the loop starts wait for it.
  bool post_to_main_thread(std::function<void()> task) const;
  // Posts a task that gets the application on the loop. While queued it does not keep the
  // application alive: a task whose application is gone by its turn does not run. Any thread;
  // false once the loop has ended.
  bool post_to_app(std::function<void(App&)> task) const;
  // The same as a callable that does not keep the application alive (for threads the application
  // owns); it also answers false once the application is gone.
  std::function<bool(std::function<void(App&)>)> app_poster() const;

  // Loop thread only (an error otherwise). The label must be new.
  std::expected<Window, std::string> create_window(WindowConfig config) const;
  std::optional<Window> window(const std::string& label) const;  // loop thread only
  std::vector<std::string> window_labels() const;                // loop thread only
  // Any thread: false for a window that does not exist.
  std::expected<bool, std::string> window_is_visible(const std::string& label) const;
  std::expected<bool, std::string> window_is_minimized(const std::string& label) const;
  std::optional<Monitor> primary_monitor() const;  // any thread

  // Named events to pages; any thread. Only web views that listen to the name receive it.
  void emit_to(const std::string& label, const std::string& event, Json payload) const;
  void emit(const std::string& event, Json payload) const;

  // The tray; loop thread only.
  std::expected<TrayHandle, std::string> create_tray(TraySpec desc) const;
  std::optional<TrayHandle> tray(const std::string& id) const;

  // Managed state, one value per type; false when that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // The resource table of a web view; null when the web view does not exist.
  std::shared_ptr<ResourceTable> resources(const std::string& webview_label) const;

  // Asks the loop to end with the code; the handler may prevent it (ExitRequested). Any thread.
  void exit(int code) const;
  // The same as a callable that does not keep the application alive (for signal watchers).
  std::function<void(int)> exit_requester() const;
  // On the loop thread: runs the restart hooks (the single-instance guard is released), starts the
  // recorded program path with the same arguments as a new process of its own session (null
  // standard streams, this environment) and ends this process with 0; off it, posted. No Exit
  // event. A start that fails panics.
  void restart() const;
  // Runs, in order, before a restart starts the new process and after the Exit event.
  void on_release(std::function<void()> hook) const;
  // The clean-up before exit for a caller that ends the process itself (an installer taking
  // over): runs the release hooks now, on the calling thread. Each hook runs once, so a later
  // exit or restart does not run it again.
  void cleanup_before_exit() const;
  // The same as a callable that does not keep the application alive; nothing once it is gone.
  std::function<void()> cleanup_requester() const;

  // Hands a second start to the loop: plugins' and the application's run-event handlers see
  // SecondStart. Any thread; the single-instance guard calls it.
  void deliver_second_start(std::vector<std::string> argv, std::string cwd) const;
  // The same, as a callable that does not keep the application alive (for listener threads).
  std::function<void(std::vector<std::string>, std::string)> second_start_forwarder() const;

  // Starts a thread the application owns (one way to start a thread: common::spawn_thread). Its
  // body gets a stop token, asked to stop at the Exit event or when the application goes; every
  // such thread is joined once the loop has ended (run_return, before it returns) or when the
  // last handle goes, and posted tasks that never ran are dropped first, so a thread waiting for
  // the loop's answer is let go. The body must not keep the application alive: it holds a WeakApp
  // and locks it for one piece of work at a time. Any thread. Fails with the system's error, and
  // once the application has exited.
  std::expected<void, std::string> start_thread(std::string name, std::function<void(std::stop_token)> body) const;
  // How many of those threads have not ended yet.
  std::size_t running_threads() const;
  // What the end of the loop does to them, for a loop its caller drives (a test): drops the posted
  // tasks not run yet, asks the threads to stop and waits for each. They end for good. Not from
  // one of them.
  void end_threads() const;

  Backend& backend() const;
  // The page's side of the bridge this application gives every web view (it holds no key).
  std::string ipc_bridge_script() const;
  // The keys the backend's side of the bridge adds to calls (see "IPC from pages").
  const std::string& run_key() const;
  const std::string& remote_key() const;

 private:
  friend class AppBuilder;
  friend class WeakApp;
  friend class Window;
  friend class TrayHandle;
  friend class MenuItemHandle;
  friend class Channel;
  friend struct AppCore;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_{};
};

// A handle that does not keep the application alive, for the threads the application owns: lock()
// gives the application while it exists, to hold for one piece of work and let go.
class WeakApp {
 public:
  WeakApp() = default;
  WeakApp(const App& app);  // NOLINT: implicit, a thread's inputs take either
  std::optional<App> lock() const;

 private:
  std::weak_ptr<AppCore> core_{};
};

// A WeakApp's application lent to one pass of a thread's object that keeps memory from pass to
// pass: `slot` holds the application while the loan lives (nothing when it was gone already) and
// is emptied when the loan ends, so between passes the object holds nothing of it.
class AppLoan {
 public:
  AppLoan(const WeakApp& weak, std::optional<App>& slot) : slot_(slot) { slot_ = weak.lock(); }
  ~AppLoan() { slot_.reset(); }
  AppLoan(const AppLoan&) = delete;
  AppLoan& operator=(const AppLoan&) = delete;
  explicit operator bool() const { return slot_.has_value(); }

 private:
  std::optional<App>& slot_;
};

// The own-page address of a path in the store: "vostr://localhost/" + path without leading "/".
std::string own_page_url(std::string_view path);

}  // namespace vostrel::platform::app
