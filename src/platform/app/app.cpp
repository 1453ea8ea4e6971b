// The framework's logic, shared by every backend: building, the run events, window and tray
// operations routed to the loop thread, managed state and restart.
#include "platform/app/app.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>

#include "common/crypto.hpp"
#include "common/own_origin.hpp"
#include "common/panic.hpp"
#include "platform/app/app_core.hpp"
#include "platform/app/backend.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/program_restart.hpp"

namespace vostrel::platform::app {

namespace {

// Used when the weak pointer to the core no longer locks, and by create_window once finish has
// begun.
constexpr std::string_view kAppEnded = "the application has ended";
// Used when the backend refuses a post, and when a question was queued but dropped before it ran.
constexpr std::string_view kLoopEnded = "the event loop has ended";
constexpr std::string_view kNotOnLoop = "only the event-loop thread may do this";
constexpr std::string_view kSetupFailed = "Failed to setup app: ";
constexpr std::string_view kRestartFailed = "failed to restart the program: ";

std::string no_window_text(const std::string& label) { return "no window with the label " + label; }

// Runs `op` on the loop for a window that exists: at once on the loop thread, else posted.
std::expected<void, std::string> window_op(const std::weak_ptr<AppCore>& weak, const std::string& label,
                                           std::function<void(AppCore&)> op) {
  // The handle holds the core only weakly, so a Window kept after the application's end gives an
  // error here. The lock keeps the core alive for the length of this call.
  auto core = weak.lock();
  if (!core) return std::unexpected(std::string(kAppEnded));
  if (core->backend->on_loop_thread()) {
    // Only on the loop thread can a missing window be reported, because the table can be read at
    // once there.
    if (!core->windows.contains(label)) return std::unexpected(no_window_text(label));
    op(*core);
    return {};
  }
  // Success from another thread means "queued", not "done". The window is looked up again when the
  // task runs, and if it was destroyed in between, the operation is dropped without a word. The
  // weak pointer keeps a queued task from holding the application alive.
  bool posted = core->backend->post([weak, label, op = std::move(op)] {
    auto c = weak.lock();
    if (c && c->windows.contains(label)) op(*c);
  });
  if (!posted) return std::unexpected(std::string(kLoopEnded));
  return {};
}

// Asks the loop a question and waits for the answer (at once on the loop thread).
template <class T>
std::expected<T, std::string> ask_loop(const std::weak_ptr<AppCore>& weak,
                                       std::function<std::expected<T, std::string>(AppCore&)> question) {
  auto core = weak.lock();
  if (!core) return std::unexpected(std::string(kAppEnded));
  // The question must run directly here: a loop thread that posted it and then waited would wait
  // for itself forever.
  if (core->backend->on_loop_thread()) return question(*core);
  // A promise can only be moved, so it sits behind a shared pointer, which keeps the posted
  // closure copyable. The count of owners also matters: the wait ends with an error once the last
  // owner is gone.
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  bool posted = core->backend->post([weak, promise, question = std::move(question)] {
    auto c = weak.lock();
    if (!c) {
      promise->set_value(std::unexpected(std::string(kAppEnded)));
      return;
    }
    promise->set_value(question(*c));
  });
  core.reset();  // the loop may end the application while this thread waits
  if (!posted) return std::unexpected(std::string(kLoopEnded));
  // Only the posted task holds the promise now: dropped unrun, it breaks the promise and the
  // wait below ends.
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {  // the loop ended before it ran the question
    return std::unexpected(std::string(kLoopEnded));
  }
}

// The page's side of the bridge: no key, only the transport to the backend's side.
std::string bridge_script(std::string_view transport) {
  // The first guard makes a second injection into the same document harmless to the first: the
  // existing bridge and its callback table stay.
  std::string script = R"JS((function () {
  if (Object.prototype.hasOwnProperty.call(window, "__VOSTREL_IPC__")) return;
  var transport = )JS";
  // The transport text is pasted between "var transport = " and ";", so it must be one JavaScript
  // expression that gives a function taking the request text.
  script += transport;
  // A request is the JSON text of {cmd, args}, and a reply is {ok: true, value} or {ok: false,
  // error}. An empty or non-string reply settles nothing, so the page's promise stays pending.
  // Callback ids count from 1 in each document; dispatch ignores an id that is not in the table
  // and logs what a callback throws, so one bad listener does not stop the script.
  script += R"JS(;
  var callbacks = new Map();
  var next = 1;
  function callback(fn) { var id = next++; callbacks.set(id, fn); return id; }
  function uncallback(id) { callbacks.delete(id); }
  function dispatch(id, payload) {
    var fn = callbacks.get(id);
    if (typeof fn !== "function") return;
    try { fn(payload); } catch (e) { console.error(e); }
  }
  function invoke(cmd, args) {
    var text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return new Promise(function (resolve, reject) {
      Promise.resolve(transport(text)).then(function (reply) {
        if (typeof reply !== "string" || reply === "") return;
        var answer;
        try { answer = JSON.parse(reply); } catch (e) { reject("malformed answer"); return; }
        if (answer && answer.ok === true) resolve(answer.value);
        else reject(answer && typeof answer.error === "string" ? answer.error : "malformed answer");
      }, function (e) { reject(String(e)); });
    });
  }
  Object.defineProperty(window, "__VOSTREL_IPC__", {
    value: Object.freeze({ invoke: invoke, callback: callback, uncallback: uncallback, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return script;
}

// Takes only an unsigned JSON integer that fits 32 bits. A missing key, -1, 1.5 or "7" gives none,
// and 4294967296 is refused here instead of being cut down to 0 by the cast.
std::optional<std::uint32_t> read_u32(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return std::string(kCommandPrefix) + std::string(command) + std::string(kNotFoundSuffix);
}

std::string invalid_argument_text(std::string_view command, std::string_view argument) {
  return "command " + std::string(command) + " needs a valid argument " + std::string(argument);
}

// Leading slashes are dropped before one is added, so "index.html", "/index.html" and
// "//index.html" give the same address, and an empty path gives the origin followed by "/".
std::string own_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(common::kOwnOrigin) + "/" + std::string(path);
}

std::string dispatch_script(std::uint32_t id, const Json& payload) {
  // ASCII-only JSON is a valid script expression whatever the payload holds.
  return "window.__VOSTREL_IPC__&&window.__VOSTREL_IPC__.dispatch(" + std::to_string(id) + "," +
         payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
  Sink sink;
  // Whoever turns this from false to true gives the answer. The exchange is one atomic step, so
  // two threads answering at once still reach the sink only once.
  std::atomic<bool> answered{false};
  // Runs when the last owner of this state goes. A command that dropped its responder without
  // answering is thereby rejected with kNoAnswer, and its caller is not left waiting.
  ~State() {
    if (!answered.exchange(true) && sink) sink(false, Json(std::string(kNoAnswer)));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// A second answer, of either kind, is ignored without an error, so code paths that race to answer
// need no check of their own.
void Responder::resolve(Json value) const {
  if (state_ && !state_->answered.exchange(true)) state_->sink(true, std::move(value));
}

void Responder::reject(std::string error) const {
  if (state_ && !state_->answered.exchange(true)) state_->sink(false, Json(std::move(error)));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---------------------------------------------------------------------------------------------
// ResourceTable

ResourceTable::Rid ResourceTable::add_erased(std::shared_ptr<void> value, std::type_index type, std::string type_name) {
  // Ids come from a counter that neither remove nor clear turns back, so an id still held for a
  // removed entry does not come to mean a newer one.
  std::lock_guard lock(mutex_);
  Rid rid = next_++;
  entries_.emplace(rid, Entry{std::move(value), type, std::move(type_name)});
  return rid;
}

// Gives a copy of the entry, which shares ownership of the value. The value therefore stays usable
// after the lock is released, even if another thread removes the id meanwhile.
std::optional<ResourceTable::Entry> ResourceTable::find(Rid rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool ResourceTable::remove(Rid rid) {
  std::lock_guard lock(mutex_);
  return entries_.erase(rid) > 0;
}

std::optional<std::string> ResourceTable::type_name(Rid rid) const {
  auto entry = find(rid);
  if (!entry) return std::nullopt;
  return entry->type_name;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ResourceTable::clear() {
  // Declared outside the locked block so that the entries are destroyed after the mutex is
  // released. A value whose destructor calls back into this table would otherwise block on it.
  std::map<Rid, Entry> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
  }
}

// ---------------------------------------------------------------------------------------------
// Channel

std::optional<Channel> Channel::from_arg(const App& app, std::string webview_label, const Json& arg) {
  // Exactly one key is allowed: {"__vostrelChannel": 5} becomes channel 5, while the same object
  // with a second key, or a bare 5, is not a channel.
  if (!arg.is_object() || arg.size() != 1) return std::nullopt;
  auto id = read_u32(arg, "__vostrelChannel");
  if (!id) return std::nullopt;
  return Channel(app.core_, std::move(webview_label), *id);
}

bool Channel::send(const Json& message) const {
  auto core = core_.lock();
  if (!core) return false;
  // The script is built on the caller's thread, so the posted task carries finished text and does
  // not refer to the message.
  std::string script = dispatch_script(id_, message);
  if (core->backend->on_loop_thread()) {
    // On the loop thread false also means that the window is gone. From other threads true says
    // only that the script was queued; the window is checked again when it runs.
    if (!core->windows.contains(webview_label_)) return false;
    core->backend->eval_script(webview_label_, script);
    return true;
  }
  // Posts run in order, so the messages of one sender arrive in order.
  return core->backend->post([weak = core_, label = webview_label_, script = std::move(script)] {
    auto c = weak.lock();
    if (c && c->windows.contains(label)) c->backend->eval_script(label, script);
  });
}

// ---------------------------------------------------------------------------------------------
// Window

std::expected<void, std::string> Window::show() const {
  // Like the other operations here, the closure takes its own copy of the label, because it may
  // run after this Window handle has been destroyed.
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->show(l); });
}
std::expected<void, std::string> Window::hide() const {
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->hide(l); });
}
std::expected<void, std::string> Window::unminimize() const {
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->unminimize(l); });
}
std::expected<void, std::string> Window::set_focus() const {
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->set_focus(l); });
}
std::expected<void, std::string> Window::navigate(std::string url) const {
  return window_op(core_, label_, [l = label_, url = std::move(url)](AppCore& c) { c.backend->navigate(l, url); });
}
std::expected<void, std::string> Window::reload() const {
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->reload(l); });
}
std::expected<void, std::string> Window::eval(std::string script) const {
  return window_op(core_, label_,
                   [l = label_, script = std::move(script)](AppCore& c) { c.backend->eval_script(l, script); });
}
std::expected<void, std::string> Window::destroy() const {
  // This only asks the backend. The entry in the window table stays until window_destroyed removes
  // it, so the label is not free for create_window before then.
  return window_op(core_, label_, [l = label_](AppCore& c) { c.backend->destroy_window(l); });
}
std::expected<void, std::string> Window::set_title(std::string title) const {
  return window_op(core_, label_,
                   [l = label_, title = std::move(title)](AppCore& c) { c.backend->set_title(l, title); });
}
std::expected<void, std::string> Window::set_size(LogicalSize size) const {
  return window_op(core_, label_, [l = label_, size](AppCore& c) { c.backend->set_size(l, size); });
}
std::expected<void, std::string> Window::set_position(LogicalPosition position) const {
  return window_op(core_, label_, [l = label_, position](AppCore& c) { c.backend->set_position(l, position); });
}
std::expected<void, std::string> Window::set_always_on_top(bool on) const {
  return window_op(core_, label_, [l = label_, on](AppCore& c) { c.backend->set_always_on_top(l, on); });
}

std::expected<bool, std::string> Window::is_visible() const {
  return ask_loop<bool>(core_, [l = label_](AppCore& c) -> std::expected<bool, std::string> {
    // A missing window is an error for the queries of a Window handle; App::window_is_visible and
    // App::window_is_minimized answer false for it instead.
    if (!c.windows.contains(l)) return std::unexpected(no_window_text(l));
    return c.backend->is_visible(l);
  });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return ask_loop<bool>(core_, [l = label_](AppCore& c) -> std::expected<bool, std::string> {
    if (!c.windows.contains(l)) return std::unexpected(no_window_text(l));
    return c.backend->is_minimized(l);
  });
}
std::expected<PhysicalSize, std::string> Window::inner_size() const {
  return ask_loop<PhysicalSize>(core_, [l = label_](AppCore& c) -> std::expected<PhysicalSize, std::string> {
    if (!c.windows.contains(l)) return std::unexpected(no_window_text(l));
    return c.backend->inner_size(l);
  });
}
std::expected<double, std::string> Window::scale_factor() const {
  return ask_loop<double>(core_, [l = label_](AppCore& c) -> std::expected<double, std::string> {
    if (!c.windows.contains(l)) return std::unexpected(no_window_text(l));
    return c.backend->scale_factor(l);
  });
}
std::expected<std::string, std::string> Window::url() const {
  return ask_loop<std::string>(core_, [l = label_](AppCore& c) -> std::expected<std::string, std::string> {
    if (!c.windows.contains(l)) return std::unexpected(no_window_text(l));
    return c.backend->current_url(l);
  });
}

// ---------------------------------------------------------------------------------------------
// Tray

namespace {

std::expected<void, std::string> tray_op(const std::weak_ptr<AppCore>& weak, const std::string& tray_id,
                                         std::function<void(AppCore&)> op) {
  auto core = weak.lock();
  if (!core) return std::unexpected(std::string(kAppEnded));
  // Follows the same rule as window_op, with the tray table: an unknown id is an error on the loop
  // thread, and a queued operation for one is dropped silently.
  if (core->backend->on_loop_thread()) {
    if (!core->trays.contains(tray_id)) return std::unexpected("no tray with the id " + tray_id);
    op(*core);
    return {};
  }
  bool posted = core->backend->post([weak, tray_id, op = std::move(op)] {
    auto c = weak.lock();
    if (c && c->trays.contains(tray_id)) op(*c);
  });
  if (!posted) return std::unexpected(std::string(kLoopEnded));
  return {};
}

}  // namespace

std::expected<void, std::string> TrayHandle::set_tooltip(std::string text) const {
  return tray_op(core_, id_, [id = id_, text = std::move(text)](AppCore& c) { c.backend->set_tray_tooltip(id, text); });
}
std::expected<void, std::string> TrayHandle::set_icon(std::string icon_png) const {
  return tray_op(core_, id_,
                 [id = id_, icon = std::move(icon_png)](AppCore& c) { c.backend->set_tray_icon(id, icon); });
}
std::optional<MenuItemHandle> TrayHandle::item(const std::string& item_id) const {
  // Searches the ids stored when the tray was created. Separators were left out of that list, so
  // no handle can be had for one.
  for (const auto& id : item_ids_)
    if (id == item_id) return MenuItemHandle(core_, id_, item_id);
  return std::nullopt;
}
std::expected<void, std::string> MenuItemHandle::set_text(std::string text) const {
  return tray_op(core_, tray_id_, [t = tray_id_, i = item_id_, text = std::move(text)](AppCore& c) {
    c.backend->set_menu_item_text(t, i, text);
  });
}
std::expected<void, std::string> MenuItemHandle::set_enabled(bool enabled) const {
  return tray_op(core_, tray_id_, [t = tray_id_, i = item_id_, enabled](AppCore& c) {
    c.backend->set_menu_item_enabled(t, i, enabled);
  });
}

// ---------------------------------------------------------------------------------------------
// AppBuilder

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  // The order of registration counts: setup, run events and navigation checks go through the
  // plugins in this order.
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::permission_check(PermissionCheck check) {
  permission_check_ = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::init_script(std::string script) {
  init_scripts_.push_back(std::move(script));
  return *this;
}
AppBuilder& AppBuilder::page_server(PageServer server) {
  page_server_ = std::move(server);
  return *this;
}
AppBuilder& AppBuilder::window_icon(std::string png) {
  window_icon_png_ = std::move(png);
  return *this;
}
AppBuilder& AppBuilder::restart_exec(RestartExec exec) {
  restart_exec_ = std::move(exec);
  return *this;
}

// Moves the collected parts out of the builder, so one builder serves for one application. The
// core is filled and attached to the backend before the first plugin's setup runs, because a setup
// gets a working App.
std::expected<App, std::string> AppBuilder::build(std::shared_ptr<Backend> backend) {
  if (!backend) return std::unexpected(std::string("no backend"));
  auto core = std::make_shared<AppCore>();
  core->backend = std::move(backend);
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->page_load_handler = std::move(page_load_);
  core->invoke_handler = std::move(invoke_handler_);
  core->permission_check = std::move(permission_check_);
  core->page_server = std::move(page_server_);
  core->restart_exec = std::move(restart_exec_);
  core->window_icon_png = std::move(window_icon_png_);
  // Two separate random values of 16 bytes, each written as 32 hex digits, made anew for each
  // build.
  core->run_key = common::to_hex_lower(common::random_bytes(16));
  core->remote_key = common::to_hex_lower(common::random_bytes(16));
  core->backend->set_bridge_keys(BridgeKeys{.run_key = core->run_key, .remote_key = core->remote_key});
  // The bridge must stay first in the list: ipc_bridge_script returns the front entry, and the
  // scripts after it may rely on the bridge. The keys are handed to the backend before it is asked
  // for its transport.
  core->init_scripts.push_back(bridge_script(core->backend->ipc_transport_script()));
  for (auto& script : init_scripts_) core->init_scripts.push_back(std::move(script));
  core->argv = current_argv();
  // The path, not the running file: an update may have put a new program there by the restart.
  std::error_code ec;
  // With the error code argument a failed read leaves the path empty instead of throwing.
  core->exe_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // A plain pointer, since the core owns the backend: a shared one handed back would make the two
  // keep each other alive.
  core->backend->attach(core.get());

  App app(core);
  for (auto& plugin : core->plugins) {
    if (!plugin.setup) continue;
    // Plugin setup runs before App::start has begun the backend. The first failure ends the build,
    // with the plugin's name in front of its error, and later plugins are not set up.
    auto done = plugin.setup(app);
    if (!done) return std::unexpected(plugin.name + ": " + done.error());
  }
  return app;
}

// ---------------------------------------------------------------------------------------------
// AppCore

void AppCore::dispatch(RunEvent& event) {
  App app = handle();
  // Everyone gets the same event object, plugins first and the application's handler last. A
  // "prevented" mark set by one is thus seen by those after it and by the caller, which reads it
  // once dispatch is back.
  for (auto& plugin : plugins)
    if (plugin.on_event) plugin.on_event(app, event);
  if (handler) handler(app, event);
}

// On the loop thread the task has already run when this returns; from elsewhere it is only queued,
// and false means that the backend did not take it.
bool AppCore::post_or_run(std::function<void()> task) {
  if (backend->on_loop_thread()) {
    task();
    return true;
  }
  return backend->post(std::move(task));
}

// The exit that can be refused: a plugin or the handler may mark the event as prevented, and then
// nothing has changed. Once finish has begun, further requests are ignored.
void AppCore::request_exit(int code) {
  if (finished.load()) return;
  RunEvent event = ExitRequested{.code = code};
  dispatch(event);
  if (std::get<ExitRequested>(event).prevented) return;
  finish(code);
}

void AppCore::finish(int code) {
  // The flag is set before the event goes out, so an Exit handler that asks for another exit does
  // not enter here again, and post_to_main_thread already refuses new work.
  if (finished.exchange(true)) return;
  RunEvent event = Exit{.code = code};
  dispatch(event);
  // The hooks run after the Exit handlers and before the backend is told to quit, so what they
  // release is free while the process is still alive.
  run_release_hooks();
  // The owned threads stop now; the end of the loop joins them.
  threads.request_stop();
  backend->quit(code);
}

// Dropping the queued tasks destroys the promises they hold. A thread waiting in ask_loop then
// gets the "event loop has ended" error and can finish; without that the join below could wait for
// it forever.
void AppCore::end_threads() {
  // A thread may wait for the answer of a task the loop will never run.
  if (threads.running() > 0) backend->drop_posted();
  threads.stop_and_join();
}

// Covers a core that never reached the end of run_return, such as one whose plugin setup failed.
// The threads are joined while the members they may use still exist.
AppCore::~AppCore() { end_threads(); }

void AppCore::run_release_hooks() {
  // Taking the list out under the lock makes each hook run once, though finish, restart and the
  // cleanup calls all come here. The hooks themselves run unlocked, so a hook may register another
  // one, which then waits for the next call.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(release_mutex);
    hooks.swap(release_hooks);
  }
  for (auto& hook : hooks) hook();
}

void AppCore::emit_to_window(const std::string& label, const std::string& event, const Json& payload) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // Copy first: a listener table may change while scripts are handed over.
  auto listeners = it->second.listeners;
  for (const auto& [id, listener] : listeners) {
    if (listener.event != event) continue;
    Json message = Json::object();
    message["event"] = event;
    message["id"] = id;
    message["payload"] = payload;
    // The listener's handler number picks the page's callback, while the message carries the
    // subscription id. A listener stored under id 4 with handler 9 is called through dispatch(9,
    // ...) with "id" set to 4.
    backend->eval_script(label, dispatch_script(listener.handler, message));
  }
}

void AppCore::page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  // The clearing below matters because callback numbers start at 1 again in each document: an old
  // subscription to callback 3 could otherwise fire an unrelated callback 3 of the new page.
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // A new document starts without the subscriptions of the old one.
  if (phase == PageLoadPhase::started) it->second.listeners.clear();
  if (page_load_handler) {
    App app = handle();
    page_load_handler(app, label, url, phase);
  }
}

void AppCore::title_changed(const std::string& label, const std::string& title) {
  auto it = windows.find(label);
  if (it == windows.end() || !it->second.on_document_title) return;
  App app = handle();
  // The copy keeps the handler alive during its own call, since it may destroy the window and with
  // it the entry that stores it.
  auto handler_copy = it->second.on_document_title;
  handler_copy(app, label, title);
}

bool AppCore::navigation_requested(const std::string& label, const std::string& url) {
  // Loading needs everyone's consent: the first plugin that refuses decides, an unknown window is
  // refused, and a window without a guard of its own is allowed.
  App app = handle();
  for (auto& plugin : plugins)
    if (plugin.on_navigation && !plugin.on_navigation(app, label, url)) return false;
  // Looked up only after the plugins ran, because one of them may have changed the window table.
  auto it = windows.find(label);
  if (it == windows.end()) return false;
  if (!it->second.on_navigation) return true;
  auto guard = it->second.on_navigation;
  return guard(app, label, url);
}

void AppCore::new_window_requested(const std::string& label, const std::string& url) {
  auto it = windows.find(label);
  // Without a handler the request ends here and no window is opened by this code.
  if (it == windows.end() || !it->second.on_new_window) return;
  App app = handle();
  auto handler_copy = it->second.on_new_window;
  handler_copy(app, label, url);
}

bool AppCore::close_requested(const std::string& label) {
  RunEvent event = WindowCloseRequested{.label = label};
  dispatch(event);
  // True means that nobody objected and the close may go on. Nothing is removed here; the table
  // changes in window_destroyed.
  return !std::get<WindowCloseRequested>(event).prevented;
}

void AppCore::window_destroyed(const std::string& label) {
  // A second report for the same window stops here, so WindowDestroyed is sent once per window.
  // The entry is gone before the event, which lets a handler create a window with the same label.
  if (windows.erase(label) == 0) return;
  std::shared_ptr<ResourceTable> table;
  {
    std::lock_guard lock(resources_mutex);
    auto it = resources.find(label);
    if (it != resources.end()) {
      table = std::move(it->second);
      resources.erase(it);
    }
  }
  // Cleared explicitly, because others may still hold the table through App::resources: they keep
  // an empty table, not the resources. It happens outside the lock, as destroying the values may
  // run foreign code.
  if (table) table->clear();
  RunEvent event = WindowDestroyed{.label = label};
  dispatch(event);
}

void AppCore::tray_menu_clicked(const std::string& tray_id, const std::string& item_id) {
  auto it = trays.find(tray_id);
  if (it == trays.end() || !it->second.on_menu_event) return;
  App app = handle();
  auto handler_copy = it->second.on_menu_event;
  handler_copy(app, item_id);
}

PageResponse AppCore::serve_page(std::string_view path) {
  if (page_server) return page_server(path);
  return PageResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
}

// ---------------------------------------------------------------------------------------------
// App

void App::start(RunEventHandler handler) {
  // The exchange both tests and marks, so a second start is caught even if two threads try at
  // once.
  common::expect(!core_->started.exchange(true), "the application was started twice");
  core_->handler = std::move(handler);
  // The order is fixed: the backend begins, the setup hook runs, and Ready goes out only if the
  // setup succeeded. A failure in the first two steps ends in a panic, as there is no caller to
  // hand an error to.
  auto begun = core_->backend->begin();
  if (!begun) common::panic("the event loop did not start: " + begun.error());
  if (core_->setup) {
    // Moved out and reset so that whatever the hook captured is freed once it has run, not kept
    // for the life of the application.
    auto setup = std::move(core_->setup);
    core_->setup = nullptr;
    auto done = setup(*this);
    if (!done) common::panic(std::string(kSetupFailed) + done.error());
  }
  RunEvent event = Ready{};
  core_->dispatch(event);
}

int App::run_return(RunEventHandler handler) {
  start(std::move(handler));
  int code = core_->backend->run_loop();
  // Nothing posted runs any more; the threads the application owns end before it returns.
  core_->backend->drop_posted();
  // Threads are joined before the handlers and tables below are cleared, so no owned thread can
  // still be using them.
  core_->end_threads();
  // The stored handlers may hold handles of this application; let them go with the loop.
  core_->handler = nullptr;
  // An App handle owns the core, so a plugin or handler that captured one would keep the core
  // alive through itself. Clearing these breaks that circle.
  core_->plugins.clear();
  core_->windows.clear();
  core_->trays.clear();
  return code;
}

void App::run(RunEventHandler handler) {
  int code = run_return(std::move(handler));
  // _exit does not flush the C streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  // Worker threads may still run: end without static destructors under their feet.
  ::_exit(code);
}

bool App::on_main_thread() const { return core_->backend->on_loop_thread(); }

bool App::post_to_main_thread(std::function<void()> task) const {
  // Refuses an empty task and any task after finish has begun. The calls that use post_or_run
  // directly, such as emit and exit, do not make this check.
  if (!task || core_->finished.load()) return false;
  return core_->post_or_run(std::move(task));
}

bool App::post_to_app(std::function<void(App&)> task) const {
  if (!task) return false;
  // The task holds the core weakly and makes an App only while it runs, so work left in the queue
  // does not prolong the application's life.
  return post_to_main_thread([weak = std::weak_ptr<AppCore>(core_), task = std::move(task)] {
    if (auto c = weak.lock()) {
      App app = c->handle();
      task(app);
    }
  });
}

std::function<bool(std::function<void(App&)>)> App::app_poster() const {
  // For callers that may outlive the application: the function can be kept and called at any time,
  // and gives false once the core is gone.
  return [weak = std::weak_ptr<AppCore>(core_)](std::function<void(App&)> task) {
    auto c = weak.lock();
    return c && c->handle().post_to_app(std::move(task));
  };
}

std::expected<Window, std::string> App::create_window(WindowConfig config) const {
  // The window table has no mutex; keeping its use on the loop thread is what protects it. Hence
  // this check comes before the table is read.
  if (!on_main_thread()) return std::unexpected(std::string(kNotOnLoop));
  if (core_->finished.load()) return std::unexpected(std::string(kAppEnded));
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (core_->windows.contains(config.label))
    return std::unexpected("a window with the label " + config.label + " exists");
  WindowSpec desc{
      .label = config.label,
      .url = config.url,
      .title = config.title,
      .inner_size = config.inner_size,
      .position = config.position,
      .visible = config.visible,
      .always_on_top = config.always_on_top,
      .decorations = config.decorations,
      .resizable = config.resizable,
      .skip_taskbar = config.skip_taskbar,
      .focused = config.focused,
      .window_background = config.window_background,
      .webview_background = config.webview_background,
      .init_scripts = core_->init_scripts,
      .icon_png = core_->window_icon_png,
  };
  // The window's own scripts come after the shared ones, so the bridge is already there when they
  // run.
  for (auto& script : config.init_scripts) desc.init_scripts.push_back(std::move(script));
  // The record exists before the backend builds: a backend may ask the guard for the first load.
  core_->windows[config.label] = WindowEntry{.on_navigation = std::move(config.on_navigation),
                                             .on_new_window = std::move(config.on_new_window),
                                             .on_document_title = std::move(config.on_document_title),
                                             .listeners = {}};
  {
    // Unlike the window table, the resource tables are locked, because App::resources does not ask
    // which thread it is called from.
    std::lock_guard lock(core_->resources_mutex);
    core_->resources[config.label] = std::make_shared<ResourceTable>();
  }
  auto built = core_->backend->create_window(desc);
  if (!built) {
    // Both records made above are taken back, so a failed build leaves the label free for another
    // try.
    core_->windows.erase(config.label);
    std::lock_guard lock(core_->resources_mutex);
    core_->resources.erase(config.label);
    return std::unexpected(built.error());
  }
  return Window(core_, config.label);
}

std::optional<Window> App::window(const std::string& label) const {
  // None has two meanings here: the label is unknown, or the call came from a thread other than
  // the loop's.
  if (!on_main_thread() || !core_->windows.contains(label)) return std::nullopt;
  return Window(core_, label);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  if (!on_main_thread()) return labels;
  for (const auto& [label, entry] : core_->windows) labels.push_back(label);
  return labels;
}

std::expected<bool, std::string> App::window_is_visible(const std::string& label) const {
  return ask_loop<bool>(core_, [label](AppCore& c) -> std::expected<bool, std::string> {
    return c.windows.contains(label) && c.backend->is_visible(label);
  });
}

std::expected<bool, std::string> App::window_is_minimized(const std::string& label) const {
  return ask_loop<bool>(core_, [label](AppCore& c) -> std::expected<bool, std::string> {
    return c.windows.contains(label) && c.backend->is_minimized(label);
  });
}

std::optional<Monitor> App::primary_monitor() const {
  auto answer = ask_loop<std::optional<Monitor>>(
      core_,
      [](AppCore& c) -> std::expected<std::optional<Monitor>, std::string> { return c.backend->primary_monitor(); });
  // The outer result says whether the loop answered, the inner one whether there is a monitor.
  // Both failures become none.
  if (!answer) return std::nullopt;
  return *answer;
}

void App::emit_to(const std::string& label, const std::string& event, Json payload) const {
  core_->post_or_run([weak = std::weak_ptr<AppCore>(core_), label, event, payload = std::move(payload)] {
    if (auto c = weak.lock()) c->emit_to_window(label, event, payload);
  });
}

void App::emit(const std::string& event, Json payload) const {
  core_->post_or_run([weak = std::weak_ptr<AppCore>(core_), event, payload = std::move(payload)] {
    auto c = weak.lock();
    if (!c) return;
    // The labels are collected first, so the walk does not depend on a table that may change while
    // scripts are handed over. emit_to_window skips a window that has gone since.
    std::vector<std::string> labels;
    for (const auto& [label, entry] : c->windows) labels.push_back(label);
    for (const auto& label : labels) c->emit_to_window(label, event, payload);
  });
}

std::expected<TrayHandle, std::string> App::create_tray(TraySpec desc) const {
  if (!on_main_thread()) return std::unexpected(std::string(kNotOnLoop));
  if (desc.id.empty()) return std::unexpected(std::string("a tray needs an id"));
  if (core_->trays.contains(desc.id)) return std::unexpected("a tray with the id " + desc.id + " exists");
  // The menu is checked completely before the backend is called, so a bad one leaves nothing to
  // undo. A menu of "open", a separator and "quit" gives the ids "open" and "quit"; a second
  // "quit" is refused.
  std::vector<std::string> ids;
  for (const auto& item : desc.menu) {
    if (item.separator) continue;
    if (item.id.empty()) return std::unexpected(std::string("a menu item needs an id"));
    for (const auto& seen : ids)
      if (seen == item.id) return std::unexpected("two menu items have the id " + item.id);
    ids.push_back(item.id);
  }
  auto built = core_->backend->create_tray(desc);
  if (!built) return std::unexpected(built.error());
  core_->trays[desc.id] = TrayEntry{.on_menu_event = std::move(desc.on_menu_event), .item_ids = ids};
  return TrayHandle(core_, desc.id, std::move(ids));
}

std::optional<TrayHandle> App::tray(const std::string& id) const {
  if (!on_main_thread()) return std::nullopt;
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayHandle(core_, id, it->second.item_ids);
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // There is one value per type and the first one stays: managing the same type again gives false
  // and does not replace it.
  return core_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->state.find(type);
  // The caller shares ownership, so the value stays valid after the lock is released; a type that
  // was never managed gives null.
  return it == core_->state.end() ? nullptr : it->second;
}

std::shared_ptr<ResourceTable> App::resources(const std::string& webview_label) const {
  std::lock_guard lock(core_->resources_mutex);
  auto it = core_->resources.find(webview_label);
  return it == core_->resources.end() ? nullptr : it->second;
}

void App::exit(int code) const {
  // A request, not an end: it goes through request_exit and may be prevented. On the loop thread
  // that whole sequence has run before this returns.
  core_->post_or_run([weak = std::weak_ptr<AppCore>(core_), code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

std::function<void(int)> App::exit_requester() const {
  return [weak = std::weak_ptr<AppCore>(core_)](int code) {
    if (auto c = weak.lock()) c->handle().exit(code);
  };
}

void App::restart() const {
  core_->post_or_run([weak = std::weak_ptr<AppCore>(core_)] {
    auto c = weak.lock();
    if (!c) return;
    // The hooks come first because they free what the new process needs. Neither ExitRequested nor
    // Exit is sent on this path, so cleanup that must also happen on a restart belongs in a
    // release hook.
    c->run_release_hooks();
    auto argv = c->argv;
    // A custom restart replaces the start below, and this process is not ended here afterwards.
    if (c->restart_exec) {
      c->restart_exec(argv);
      return;
    }
    // A new process, not an exec in place: children that watch this process id (the sidecar) see
    // it end, and nothing of this run (descriptors, ports, secrets) carries over. The guard is
    // already free, so the new start takes it rather than handing itself to this one.
    std::fflush(nullptr);
    auto started = start_program_anew(c->exe_path, argv);
    // The release hooks have already run, so the application cannot simply carry on after a failed
    // start.
    if (!started) common::panic(std::string(kRestartFailed) + started.error().message);
    std::fflush(nullptr);
    ::_exit(0);
  });
}

void App::on_release(std::function<void()> hook) const {
  // Hooks run in the order they were added, on whichever thread calls run_release_hooks;
  // cleanup_before_exit runs them on its caller's thread.
  std::lock_guard lock(core_->release_mutex);
  core_->release_hooks.push_back(std::move(hook));
}

void App::cleanup_before_exit() const { core_->run_release_hooks(); }

std::function<void()> App::cleanup_requester() const {
  return [weak = std::weak_ptr<AppCore>(core_)] {
    if (auto c = weak.lock()) c->run_release_hooks();
  };
}

std::expected<void, std::string> App::start_thread(std::string name, std::function<void(std::stop_token)> body) const {
  // The body has to watch its stop token: finish only requests the stop, and the later join waits
  // until the body returns.
  return core_->threads.start(std::move(name), std::move(body));
}

std::size_t App::running_threads() const { return core_->threads.running(); }

void App::end_threads() const { core_->end_threads(); }

WeakApp::WeakApp(const App& app) : core_(app.core_) {}

std::optional<App> WeakApp::lock() const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  // The App given back owns the core, so holding on to it keeps the application's state alive;
  // take it for the task at hand and let it go.
  return App(std::move(core));
}

void App::deliver_second_start(std::vector<std::string> argv, std::string cwd) const {
  core_->post_or_run([weak = std::weak_ptr<AppCore>(core_), argv = std::move(argv), cwd = std::move(cwd)] {
    auto c = weak.lock();
    // A second start that arrives once the exit has begun is dropped, as the handlers have had
    // their Exit event by then or are getting it.
    if (!c || c->finished.load()) return;
    RunEvent event = SecondStart{.argv = argv, .cwd = cwd};
    c->dispatch(event);
  });
}

std::function<void(std::vector<std::string>, std::string)> App::second_start_forwarder() const {
  return [weak = std::weak_ptr<AppCore>(core_)](std::vector<std::string> argv, std::string cwd) {
    if (auto c = weak.lock()) c->handle().deliver_second_start(std::move(argv), std::move(cwd));
  };
}

Backend& App::backend() const { return *core_->backend; }

// Relies on build having put the bridge first, before any script added through the builder.
std::string App::ipc_bridge_script() const { return core_->init_scripts.front(); }

const std::string& App::run_key() const { return core_->run_key; }

const std::string& App::remote_key() const { return core_->remote_key; }

}  // namespace vostrel::platform::app
