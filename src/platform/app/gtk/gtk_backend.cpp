// GTK 3 + WebKitGTK 4.1 + Ayatana indicator. Every toolkit call happens on the loop thread; other
// threads reach it only through post(), which queues an idle source on the default main context.
#include "platform/app/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/crypto.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "platform/paths.hpp"

namespace vostrel::platform::app {

namespace {

// Drives the desktop through GTK, WebKitGTK and an Ayatana indicator: opens the display, runs the
// main loop, and keeps windows and trays by label or id in one GtkBackendState. Control goes in
// through the GtkBackend methods on the loop thread; events come back through static signal
// callbacks, which find their record in the user data pointer and call the sink. begin must come
// before create_window, because it makes the web context, and the bridge keys must be set before
// it too. Page calls pass from the page's script world to a keeper script in a separate world,
// which adds the key and posts to on_ipc.
constexpr const char* kIpcHandlerName = "vostrelIpc";
constexpr std::string_view kWebProcessGone = "vostrel: a web process ended; reloading ";
constexpr std::string_view kEndedCrashed = "crashed";
constexpr std::string_view kEndedMemory = "over its memory limit";
constexpr std::string_view kEndedAsked = "ended on request";

struct GtkWindowRecord;
struct Posted;

// The tasks posted and not run yet, so that those the loop will never run can be dropped.
struct PostedTasks {
  // Guards the waiting set and also the task inside each Posted that is in the set, because
  // run_posted and drop_posted both move that task out.
  std::mutex mutex;
  // Plain pointers, not owners: each Posted belongs to its idle source and is deleted in
  // free_posted, which first takes it out of this set. A pointer found here is therefore still
  // alive while the mutex is held.
  std::set<Posted*> waiting;
};

}  // namespace

// Lives on the heap behind GtkBackend, so its address can serve as user data for the page scheme,
// the windows and the menu items. Other threads read only bound, loop_thread, quitting and posted,
// through post, drop_posted and on_loop_thread; the rest has no lock and belongs to the loop
// thread.
struct GtkBackendState {
  GtkBackendOptions options;
  // May be null; the signal callbacks check it and fall back to a fixed answer, such as an empty
  // reply or a 404 page.
  BackendSink* sink = nullptr;
  BridgeKeys keys;
  std::atomic<bool> bound{false};
  std::thread::id loop_thread;
  std::atomic<bool> quitting{false};
  // Shared with every Posted, so that an idle source freed after the backend is gone still finds a
  // live mutex and set.
  std::shared_ptr<PostedTasks> posted = std::make_shared<PostedTasks>();
  // True only while gtk_main runs. quit looks at it so that gtk_main_quit is called only when
  // there is a main loop to leave.
  bool in_main = false;
  int exit_code = 0;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowRecord>> windows;
  struct TrayRecord {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    // The file the indicator shows now, or empty when it shows the named default icon.
    // set_tray_icon compares against it and removes it after a change.
    std::string icon_path;
  };
  std::map<std::string, TrayRecord> trays;
};

namespace {

// One window's widgets and the user data of its signal handlers. The handlers keep the raw
// address, so the record stays behind a unique_ptr (moving that into the map leaves the address
// alone) and must outlive the widgets. The window contains the view; content is a reference of the
// record's own, released when the window is destroyed.
struct GtkWindowRecord {
  GtkBackendState* state = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Kept up to date by on_window_state, which is the only source is_minimized has.
  bool minimized = false;
  bool destroying = false;
};

// Scales each channel from 0..255 to the 0..1 that GDK expects: 51 becomes 0.2 and 255 becomes
// 1.0. The divisor is a double so that the fraction is not cut off.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// ---- Web view signals

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // The return value tells WebKit who decides. TRUE means that this handler has called use or
  // ignore on the decision; FALSE leaves it to WebKit's default, and is returned only for
  // responses.
  auto* record = static_cast<GtkWindowRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // An own page is never a frame's document: own pages frame nothing (their policy forbids
    // it), so an own page in a frame is another document's doing. Only here does the web view
    // tell a frame's load from the window's.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // Only a subframe's load, or another secondary load, gets this far. Addresses of other origins
    // go on as usual, while an own-origin one is refused.
    if (!uri || !common::is_own_origin_url(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // WebKit may give no address, and building a std::string from null is undefined, so the sink
  // gets an empty text instead.
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  auto* sink = record->state->sink;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a pop-up: the window's handler only learns the address.
    if (sink) sink->new_window_requested(record->label, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Redirects are asked too: a guard must see every address the top frame would show.
  if (sink && !sink->navigation_requested(record->label, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Reached when the sink allows the navigation, or when there is no sink to ask.
  webkit_policy_decision_use(decision);
  return TRUE;
}

// Answers a page's request for a new web view. The sink learns the address, and returning null
// tells WebKit that no view was made, so the request ends here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (record->state->sink) record->state->sink->new_window_requested(record->label, uri ? uri : "");
  return nullptr;
}

// Reports only the two ends of a load. WebKit also signals redirects and the commit, and those
// pass without a report.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  if (!record->state->sink) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED)
    record->state->sink->page_load(record->label, uri ? uri : "", PageLoadPhase::started);
  if (event == WEBKIT_LOAD_FINISHED)
    record->state->sink->page_load(record->label, uri ? uri : "", PageLoadPhase::finished);
}

// Runs on each change of the view's title property. A page without a title is reported as empty
// text, so the title handler never has to deal with null.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (record->state->sink) record->state->sink->title_changed(record->label, title ? title : "");
}

// Writes one line to both the event log and stderr, then loads the page again, since the view has
// no content without its web process. For a window labelled main after a crash the line is
// "vostrel: a web process ended; reloading main (crashed)". A process ended by
// terminate_web_process takes this path as well.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // Whatever is neither a crash nor the memory limit counts as ended on request.
  std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? kEndedCrashed
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? kEndedMemory
                                                                              : kEndedAsked;
  std::string line = std::string(kWebProcessGone) + record->label + " (" + std::string(why) + ")";
  common::log_event(line);
  std::fputs((line + "\n").c_str(), stderr);
  webkit_web_view_reload(view);
}

// Keeps one script message open until its answer is ready, which may be long after on_ipc has
// returned. It holds references to the reply and to the script context, since the answer is a
// value that must be made in that context. Copying is deleted because a second copy would release
// both references twice.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void answer(const std::string& text) {
    // A reply can be returned only once, so the first answer counts and later ones do nothing.
    if (answered_) return;
    answered_ = true;
    JSCValue* result = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, result);
    g_object_unref(result);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};

// Receives the keeper script's messages and passes them to the sink with a callback for the
// answer. A message that is not a string goes on as empty text rather than being dropped, so the
// page's promise is still settled by the sink's reply. Returning TRUE tells WebKit that the reply
// is taken care of, now or later.
gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  // The caller is a document of the web view this handler belongs to; the key in the message
  // says whether that document is an own page. The web view's address now is the second check.
  const char* uri = webkit_web_view_get_uri(record->view);
  // The reply and its script context stay referenced until the answer; an answer that never
  // comes (the application ended first) still lets both go.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The callback type is std::function, which must be copyable, and PendingReply is not; the
  // copies therefore share one. When the last copy goes, the references go with it, answered or
  // not.
  auto answer = [pending](std::string text) { pending->answer(text); };
  if (!record->state->sink) {
    answer("");
    return TRUE;
  }
  record->state->sink->ipc_message(record->label, uri ? uri : "", std::move(message), std::move(answer));
  return TRUE;
}

// ---- Window signals

void destroy_record(GtkBackendState& state, const std::string& label) {
  // An unknown label is ignored, so a second destroy, or one made from inside the first, has no
  // effect.
  auto it = state.windows.find(label);
  if (it == state.windows.end()) return;
  // The record leaves the map before the widget is destroyed, so code called from here on no
  // longer finds the label and can even create a new window with it. The local owner keeps the
  // record alive to the end of the function, because signals raised during the teardown still
  // carry its address.
  auto owned = std::move(it->second);
  state.windows.erase(it);
  owned->destroying = true;
  gtk_widget_destroy(owned->window);
  // Gives back the reference from webkit_user_content_manager_new. The view holds one of its own,
  // so this is independent of when the view is finally freed.
  g_object_unref(owned->content);
  if (state.sink) state.sink->window_destroyed(label);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  auto* state = record->state;
  // Copied, like the state pointer, before the sink is asked: close_requested runs application
  // code that may destroy this very window, and the record would then be gone. In that case
  // destroy_record below finds no such label and does nothing.
  std::string label = record->label;
  bool allowed = state->sink ? state->sink->close_requested(label) : true;
  // Returning TRUE keeps GTK from destroying the window on its own; an allowed close goes
  // through the same path as destroy_window.
  if (allowed) destroy_record(*state, label);
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* record = static_cast<GtkWindowRecord*>(data);
  // GTK 3 reports iconification only through this event, so the flag is stored for later
  // questions. Returning FALSE lets other handlers see the event too.
  record->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// ---- The own-page scheme

void on_own_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkBackendState*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  // The path keeps its query: the page server decides what it means.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri) {
    // get_path leaves the query out, so it is cut from the full address: from the question mark up
    // to the fragment, or to the end. For an address ending in /a?b=1#c, the path /a becomes
    // /a?b=1. Without a '#', find gives npos, and the huge count that results is clamped by
    // substr.
    std::string_view full(uri);
    if (auto q = full.find('?'); q != std::string_view::npos)
      path += std::string(full.substr(q, full.find('#', q) - q));
  }
  PageResponse page = state->sink
                          ? state->sink->serve_page(path)
                          : PageResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
  // g_bytes_new copies the body, so the stream does not depend on the local page, which is gone
  // when this function returns while WebKit may still be reading.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  if (!page.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Replace, not append: if the page's own header list also names a Content-Type, the response
  // still carries just one, the one from content_type.
  if (!page.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
  // The response takes over the headers object, which is why it is missing from the releases
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// ---- Posting

struct Posted {
  std::shared_ptr<PostedTasks> tasks;
  std::function<void()> task;
};

// Runs one posted task on the loop thread. The task is moved out under the lock, so that either
// this function or drop_posted gets it, never both.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  std::function<void()> task;
  {
    std::lock_guard lock(posted->tasks->mutex);
    // A dropped task is no longer waiting, and has nothing left to run.
    if (posted->tasks->waiting.erase(posted) > 0) task = std::move(posted->task);
  }
  // Called with the lock released, because the task may itself post, and the mutex is not
  // recursive.
  if (task) task();
  return G_SOURCE_REMOVE;
}

// The destroy callback of the idle source, called after run_posted returns G_SOURCE_REMOVE or when
// the source is destroyed without having run. The erase does nothing if the pointer has already
// left the set.
void free_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(posted->tasks->mutex);
    posted->tasks->waiting.erase(posted);
  }
  delete posted;
}

void on_menu_activate(GtkMenuItem*, gpointer data);

// What a menu item's click handler needs to name the item to the sink. Each item's signal
// connection owns one, and free_menu_item deletes it when the connection's closure goes.
struct MenuItemData {
  GtkBackendState* state;
  std::string tray_id;
  std::string item_id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  if (item->state->sink) item->state->sink->tray_menu_clicked(item->tray_id, item->item_id);
}

void free_menu_item(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

// GDK 3 measures monitors in scaled application pixels, so positions and sizes are multiplied by
// the whole-number scale. A 1920x1080 geometry at x 1920 with scale 2 becomes 3840x2160 at x 3840.
// The work area is the part that panels and docks leave free.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                        static_cast<std::uint32_t>(r.height * scale)};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{.name = model ? model : "",
                 .bounds = physical(geometry),
                 .work_area = physical(work),
                 .scale_factor = static_cast<double>(scale)};
}

}  // namespace

std::expected<void, std::string> open_desktop_display() {
  // Before the toolkit starts: GDK reads both when it opens the display.
  if (g_strcmp0(g_get_prgname(), kAppIdentifier) != 0) g_set_prgname(kAppIdentifier);
  gdk_set_program_class(kAppIdentifier);
  // A failed start returns false here instead of ending the process, as gtk_init would, so the
  // caller can report the reason.
  if (gtk_init_check(nullptr, nullptr)) return {};
  std::string named;
  // Builds the reason from the variables that name a display; an empty one counts as unset. With
  // both set, the text reads like "WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 did not open".
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = g_getenv(variable);
    if (!value || !*value) continue;
    if (!named.empty()) named += " and ";
    named += std::string(variable) + "=" + value;
  }
  if (named.empty()) return std::unexpected(std::string("neither DISPLAY nor WAYLAND_DISPLAY is set"));
  return std::unexpected(named + " did not open");
}

GtkBackend::GtkBackend(GtkBackendOptions options) : state_(std::make_unique<GtkBackendState>()) {
  state_->options = std::move(options);
}

// Destroys all windows first, and frees the records only afterwards, since signals raised during
// the teardown still point to them. The context goes last, after the views that were made from it.
// Unlike destroy_record, this does not report window_destroyed.
GtkBackend::~GtkBackend() {
  for (auto& [label, record] : state_->windows) {
    record->destroying = true;
    if (record->window) gtk_widget_destroy(record->window);
    if (record->content) g_object_unref(record->content);
  }
  state_->windows.clear();
  if (state_->context) g_object_unref(state_->context);
}

void GtkBackend::attach(BackendSink* sink) { state_->sink = sink; }

// create_window writes the keys into each window's keeper script, so windows made before this call
// would keep the earlier ones.
void GtkBackend::set_bridge_keys(BridgeKeys keys) { state_->keys = std::move(keys); }

std::expected<void, std::string> GtkBackend::begin() {
  if (state_->bound.load()) return std::unexpected(std::string("the loop is already bound"));
  if (auto opened = open_desktop_display(); !opened) return std::unexpected("no display to open: " + opened.error());
  // Stored before bound becomes true. on_loop_thread reads bound first, so another thread that
  // sees true also sees the finished thread id.
  state_->loop_thread = std::this_thread::get_id();
  state_->bound = true;
  // Each start begins with empty web-view stores and leaves none behind: the pages' storage,
  // cookies and caches live in memory for this run only.
  state_->context = webkit_web_context_new_ephemeral();
  // Web processes run confined (their own namespaces, a filtered bus): pages never get more than
  // the page engine needs.
  webkit_web_context_set_sandbox_enabled(state_->context, TRUE);
  // A page could otherwise drop files into the user's folders with a download link, unasked; the
  // program fetches what it needs itself, so no page download is kept.
  g_signal_connect(state_->context, "download-started", G_CALLBACK(on_download_started), nullptr);
  webkit_web_context_register_uri_scheme(state_->context, std::string(common::kOwnScheme).c_str(), on_own_page,
                                         state_.get(), nullptr);
  // Makes own pages count as a secure context, like https, and lets requests to the scheme take
  // part in CORS checks instead of being refused outright.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(common::kOwnScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(common::kOwnScheme).c_str());
  return {};
}

// If quit was called before the loop began, gtk_main is never entered and the code given to quit
// is returned at once. Otherwise this blocks until quit leaves the main loop.
int GtkBackend::run_loop() {
  if (!state_->quitting.load()) {
    state_->in_main = true;
    gtk_main();
    state_->in_main = false;
  }
  return state_->exit_code;
}

void GtkBackend::quit(int code) {
  // The exchange lets only the first call through, so the first exit code stands. From here on
  // post refuses new tasks.
  if (state_->quitting.exchange(true)) return;
  state_->exit_code = code;
  if (state_->in_main) gtk_main_quit();
}

bool GtkBackend::post(std::function<void()> task) {
  if (state_->quitting.load()) return false;
  // An idle source always waits for the loop, even when no loop runs yet.
  auto* posted = new Posted{state_->posted, std::move(task)};
  {
    // The task must be in the set before the source exists: once added, the source may run on the
    // loop thread at once, and run_posted drops a task that it does not find there.
    std::lock_guard lock(state_->posted->mutex);
    state_->posted->waiting.insert(posted);
  }
  // Default priority rather than the usual idle priority, so posted tasks take turns with ordinary
  // events instead of waiting until the loop has nothing else to do. Sources of equal priority run
  // in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
  return true;
}

// Takes the tasks away but leaves the Posted records to their idle sources. If such a source still
// runs, run_posted no longer finds its pointer in the set and does nothing.
void GtkBackend::drop_posted() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->posted->mutex);
    for (Posted* posted : state_->posted->waiting) dropped.push_back(std::move(posted->task));
    state_->posted->waiting.clear();
  }
  // Outside the lock: a dropped task may own a waiter's promise.
  dropped.clear();
}

bool GtkBackend::on_loop_thread() const {
  // False for every thread until begin has bound the loop.
  return state_->bound.load() && state_->loop_thread == std::this_thread::get_id();
}

// Calls travel as "id:text", and a reply carries the same id. The first call, with id 1, goes out
// as "1:" plus its JSON; a reply "1:ok" finds promise 1 and settles it with "ok". Only the first
// colon splits, so the text may contain more. The hello and ready events make the start order
// irrelevant: if the keeper is already listening, it answers hello with ready; if not, hello goes
// unheard and calls are held until the keeper announces itself.
std::string GtkBackend::ipc_transport_script() const {
  // The page's world: a call goes out as an event on the window and its reply comes back as one.
  // The globals it uses are taken before any script of the page runs.
  const auto quoted = [](std::string_view text) { return common::Json(std::string(text)).dump(); };
  // clang-format off
  return R"JS((function () {
    var pending = new Map();
    var next = 1;
    var ready = false;
    var held = [];
    var send = window.dispatchEvent.bind(window);
    var Make = window.CustomEvent;
    function post(detail) { send(new Make()JS" + quoted(kBridgeCallEvent) + R"JS(, { detail: detail })); }
    window.addEventListener()JS" + quoted(kBridgeReadyEvent) + R"JS(, function () {
      if (ready) return;
      ready = true;
      held.splice(0).forEach(post);
    }, true);
    window.addEventListener()JS" + quoted(kBridgeReplyEvent) + R"JS(, function (event) {
      var detail = event.detail;
      if (typeof detail !== "string") return;
      var colon = detail.indexOf(":");
      var id = Number(detail.slice(0, colon));
      var settle = pending.get(id);
      if (colon < 1 || !settle) return;
      pending.delete(id);
      settle(detail.slice(colon + 1));
    }, true);
    send(new Make()JS" + quoted(kBridgeHelloEvent) + R"JS());
    return function (text) {
      return new Promise(function (settle) {
        var id = next++;
        pending.set(id, settle);
        if (ready) post(id + ":" + text);
        else held.push(id + ":" + text);
      });
    };
  })())JS";
  // clang-format on
}

namespace {

// The bridge's backend side, in its own script world at the start of every top-level document.
// The keys exist only in this world; which one the document's calls carry is decided here, once,
// before any script of the page runs. Every call it gets from the page's world is answered.
std::string bridge_keeper_script(const BridgeKeys& keys) {
  // JSON quoting turns each name and key into a valid script literal. The script rebuilds every
  // call from cmd and args alone, so a key sent by the page is lost: 7:{"cmd":"a","key":"x"} is
  // posted as cmd a with this world's key. Text that is not a JSON object becomes an empty call,
  // which is still posted and answered under its id. A detail without a numeric id is ignored, as
  // no reply could be addressed. A rejected post is answered with empty text.
  const auto quoted = [](std::string_view text) { return common::Json(std::string(text)).dump(); };
  // clang-format off
  return "(function () {\n"
         "  var own = " + common::own_document_test_script() + ";\n"
         "  var key = own ? " + quoted(keys.run_key) + " : " + quoted(keys.remote_key) + ";\n"
         "  var handler = window.webkit.messageHandlers." + std::string(kIpcHandlerName) + ";\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  function answer(id, reply) {\n"
         "    window.dispatchEvent(new CustomEvent(" + quoted(kBridgeReplyEvent) +
         ", { detail: id + \":\" + reply }));\n"
         "  }\n"
         "  window.addEventListener(" + quoted(kBridgeCallEvent) + ", function (event) {\n"
         "    var detail = event.detail;\n"
         "    if (typeof detail !== \"string\") return;\n"
         "    var colon = detail.indexOf(\":\");\n"
         "    var id = detail.slice(0, colon);\n"
         "    if (colon < 1 || !/^[0-9]+$/.test(id)) return;\n"
         "    var call;\n"
         "    try { call = JSON.parse(detail.slice(colon + 1)); } catch (e) { call = null; }\n"
         "    if (call === null || typeof call !== \"object\") call = {};\n"
         "    var text = JSON.stringify({ cmd: call.cmd, args: call.args, key: key });\n"
         "    Promise.resolve(post(text)).then(function (reply) {\n"
         "      answer(id, typeof reply === \"string\" ? reply : \"\");\n"
         "    }, function () { answer(id, \"\"); });\n"
         "  }, true);\n"
         "  function listening() { window.dispatchEvent(new CustomEvent(" + quoted(kBridgeReadyEvent) + ")); }\n"
         "  window.addEventListener(" + quoted(kBridgeHelloEvent) + ", listening, true);\n"
         "  listening();\n"
         "})();\n";
  // clang-format on
}

}  // namespace

// Lists the primary monitor first and skips it in the loop, so it appears once; primary_monitor
// relies on this order. Without a display the list is empty.
std::vector<Monitor> GtkBackend::monitors() const {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  int n = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary) all.push_back(monitor_of(primary));
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primary) all.push_back(monitor_of(monitor));
  }
  return all;
}

std::optional<Monitor> GtkBackend::primary_monitor() const {
  auto all = monitors();  // the primary first; without one (as under Xvfb) the first monitor
  if (all.empty()) return std::nullopt;
  return all.front();
}

namespace {

// A picture from PNG bytes; null for none or bytes that do not load.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the picture, so it gets a reference of its own before the loader is
    // released. The caller must release that reference.
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    // A loader must be closed before its last reference goes, even when the bytes were bad, or
    // GdkPixbuf prints a warning.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

// Builds the window in a fixed order: scripts and message handler, then the view with its signals,
// then the toplevel around it, and the first load at the very end. A label already in use is
// refused before anything is created. The context from begin must exist.
std::expected<void, std::string> GtkBackend::create_window(const WindowSpec& desc) {
  if (state_->windows.contains(desc.label)) return std::unexpected("a window with the label " + desc.label + " exists");
  auto record = std::make_unique<GtkWindowRecord>();
  record->state = state_.get();
  record->label = desc.label;

  record->content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld);
  // Added ahead of the init scripts and in a world of its own, so page scripts share the document
  // with it but not its variables, the key among them. Like the others it runs in the top frame
  // only, at document start.
  const std::string keeper = bridge_keeper_script(state_->keys);
  WebKitUserScript* keeper_script =
      webkit_user_script_new_for_world(keeper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(record->content, keeper_script);
  webkit_user_script_unref(keeper_script);
  for (const auto& source : desc.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, script);
    webkit_user_script_unref(script);
  }
  // Only the bridge's world can post to the handler: the page's world has no such handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(record->content, kIpcHandlerName,
                                                                         world.c_str());
  // The signal's detail, after the double colon, is the handler name, so on_ipc hears only
  // messages posted to that one handler.
  g_signal_connect(record->content, (std::string("script-message-with-reply-received::") + kIpcHandlerName).c_str(),
                   G_CALLBACK(on_ipc), record.get());

  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                              "user-content-manager", record->content, nullptr));
  // Pages' window.open must reach the new-window handler (which hands links to the browser);
  // the request itself is always refused, so no pop-up ever opens.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(record->view), TRUE);
  if (desc.webview_background) {
    GdkRGBA colour = to_gdk(*desc.webview_background);
    webkit_web_view_set_background_color(record->view, &colour);
  }
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
  g_signal_connect(record->view, "create", G_CALLBACK(on_create), record.get());
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  g_signal_connect(record->view, "notify::title", G_CALLBACK(on_title), record.get());
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record.get());

  record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(record->window);
  gtk_window_set_title(window, desc.title.c_str());
  if (GdkPixbuf* icon = pixbuf_from_png(desc.icon_png)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // Sizes and positions arrive as fractions, while GTK takes whole pixels. lround goes to the
  // nearest one, halves away from zero: 800.5 becomes 801, where a plain cast would give 800.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(desc.inner_size.width)),
                              static_cast<int>(std::lround(desc.inner_size.height)));
  if (desc.position) {
    gtk_window_move(window, static_cast<int>(std::lround(desc.position->x)),
                    static_cast<int>(std::lround(desc.position->y)));
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(window, desc.always_on_top);
  gtk_window_set_decorated(window, desc.decorations);
  gtk_window_set_resizable(window, desc.resizable);
  // A window that cannot be resized takes its child's size request, not its default size.
  if (!desc.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(record->view), static_cast<int>(std::lround(desc.inner_size.width)),
                                static_cast<int>(std::lround(desc.inner_size.height)));
  gtk_window_set_skip_taskbar_hint(window, desc.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, desc.skip_taskbar);
  // Refuses focus only for a window that is shown at once and asked not to be focused. One created
  // hidden accepts it even with focused false, so a later show can give it focus; set_focus turns
  // acceptance on in any case.
  gtk_window_set_accept_focus(window, desc.focused || !desc.visible);
  if (desc.window_background) {
    const Rgba c = *desc.window_background;
    std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                      std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(record->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
  g_signal_connect(record->window, "delete-event", G_CALLBACK(on_delete), record.get());
  g_signal_connect(record->window, "window-state-event", G_CALLBACK(on_window_state), record.get());
  // The view is shown even when the window starts hidden, so that show only has to deal with the
  // toplevel.
  gtk_widget_show(GTK_WIDGET(record->view));
  if (desc.visible) gtk_widget_show(record->window);

  auto* raw = record.get();
  // The record enters the map before the load starts, because the load's signals reach the sink,
  // and the application may then ask for this window by its label. The raw pointer is taken first,
  // since the move leaves record empty.
  state_->windows[desc.label] = std::move(record);
  webkit_web_view_load_uri(raw->view, desc.url.c_str());
  return {};
}

namespace {

// Null for an unknown label. The window methods below rely on it: calls for a window that is
// already gone do nothing, and queries return a neutral value. The pointer is valid only until the
// window is destroyed.
GtkWindowRecord* find(GtkBackendState& state, const std::string& label) {
  auto it = state.windows.find(label);
  return it == state.windows.end() ? nullptr : it->second.get();
}

}  // namespace

void GtkBackend::destroy_window(const std::string& label) { destroy_record(*state_, label); }

void GtkBackend::show(const std::string& label) {
  if (auto* w = find(*state_, label)) gtk_widget_show(w->window);
}
void GtkBackend::hide(const std::string& label) {
  if (auto* w = find(*state_, label)) gtk_widget_hide(w->window);
}
void GtkBackend::unminimize(const std::string& label) {
  if (auto* w = find(*state_, label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}
void GtkBackend::set_focus(const std::string& label) {
  if (auto* w = find(*state_, label)) {
    // create_window may have turned focus off for this window, and presenting it would then not
    // focus it, so acceptance is restored first.
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), TRUE);
    gtk_window_present(GTK_WINDOW(w->window));
  }
}
void GtkBackend::navigate(const std::string& label, const std::string& url) {
  if (auto* w = find(*state_, label)) webkit_web_view_load_uri(w->view, url.c_str());
}
void GtkBackend::reload(const std::string& label) {
  if (auto* w = find(*state_, label)) webkit_web_view_reload(w->view);
}
// Starts the script and does not wait: with no callback, its result and any script error are not
// reported here. The length is passed along, so the text need not end at the first zero byte.
void GtkBackend::eval_script(const std::string& label, const std::string& script) {
  if (auto* w = find(*state_, label))
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}
void GtkBackend::set_title(const std::string& label, const std::string& title) {
  if (auto* w = find(*state_, label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}
void GtkBackend::set_size(const std::string& label, LogicalSize size) {
  if (auto* w = find(*state_, label))
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
}
void GtkBackend::set_position(const std::string& label, LogicalPosition position) {
  if (auto* w = find(*state_, label))
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
}
void GtkBackend::set_always_on_top(const std::string& label, bool on) {
  if (auto* w = find(*state_, label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
}
// Reads the widget's own flag, which show and hide set. A minimized window still counts as
// visible.
bool GtkBackend::is_visible(const std::string& label) const {
  auto* w = find(*state_, label);
  return w && gtk_widget_get_visible(w->window);
}
bool GtkBackend::is_minimized(const std::string& label) const {
  auto* w = find(*state_, label);
  return w && w->minimized;
}
// GTK gives the size in logical pixels, so it is multiplied by the window's scale: 800x600 at
// scale 2 gives 1600x1200. An unknown label gives a default PhysicalSize.
PhysicalSize GtkBackend::inner_size(const std::string& label) const {
  auto* w = find(*state_, label);
  if (!w) return {};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  int scale = gtk_widget_get_scale_factor(w->window);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}
double GtkBackend::scale_factor(const std::string& label) const {
  auto* w = find(*state_, label);
  return w ? gtk_widget_get_scale_factor(w->window) : 1.0;
}
// Empty both for an unknown label and for a view that has no address yet.
std::string GtkBackend::current_url(const std::string& label) const {
  auto* w = find(*state_, label);
  if (!w) return {};
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri ? uri : "";
}

// The GtkWidget pointer as void*, still owned by this backend: the caller must not release it, nor
// use it after the window is destroyed.
void* GtkBackend::native_window(const std::string& label) const {
  auto* w = find(*state_, label);
  return w ? w->window : nullptr;
}

namespace {

// Carries the callback across the asynchronous snapshot. snapshot_png allocates it, and
// on_snapshot takes it back into a unique_ptr, so it is freed on every path.
struct SnapshotWait {
  std::function<void(std::optional<std::string>)> done;
};

// Cairo hands the encoded picture over in pieces, and each is added to the end of the string that
// closure points to.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotWait> wait(static_cast<SnapshotWait*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // No surface means that the snapshot failed. The error's text is released unread, and the caller
  // just gets no picture.
  if (!surface) {
    g_clear_error(&error);
    wait->done(std::nullopt);
    return;
  }
  std::string png;
  bool written = cairo_surface_write_to_png_stream(surface, append_png, &png) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  wait->done(written ? std::optional<std::string>(std::move(png)) : std::nullopt);
}

}  // namespace

// Captures the part of the page that is visible in the view. For an unknown label done is called
// before this returns, otherwise later from the loop, so callers must be ready for both.
void GtkBackend::snapshot_png(const std::string& label, std::function<void(std::optional<std::string>)> done) {
  auto* w = find(*state_, label);
  if (!w) {
    done(std::nullopt);
    return;
  }
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotWait{std::move(done)});
}

// True means only that the window exists and its web process was told to end.
// on_web_process_terminated then logs the end and reloads the page.
bool GtkBackend::terminate_web_process(const std::string& label) {
  auto* w = find(*state_, label);
  if (!w) return false;
  webkit_web_view_terminate_web_process(w->view);
  return true;
}

// ---- Tray

namespace {

// Stores a tray picture as a file and returns its path, or an empty string when there is no folder
// or the write fails. The configured folder wins, and the application's data folder is the
// fallback.
std::string write_icon(const GtkBackendOptions& options, const std::string& tray_id, const std::string& png) {
  std::filesystem::path dir = options.icon_dir;
  if (dir.empty()) {
    auto data = app_data_dir();
    if (!data) return {};
    dir = *data;
  }
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, the write below fails and
  // gives the empty path.
  std::filesystem::create_directories(dir, ec);
  // The indicator takes a path and ignores a path it already shows, so each picture gets a name
  // of its own, made from its content; the same picture is written once.
  auto path = dir / (tray_id + "-tray-icon-" + common::sha256_hex(png).substr(0, 16) + ".png");
  auto existing = common::read_file(path, png.size() + 1);
  // Only identical content is reused. A file of the same name with other bytes, such as a damaged
  // one, is written again.
  if (existing && *existing == png) return path.string();
  if (!common::atomic_write(path, png, 0644)) return {};
  return path.string();
}

}  // namespace

// Creates the indicator, fills its menu, and records the tray only when everything is in place. If
// the picture is missing or could not be written, the tray still appears, with a named default
// icon.
std::expected<void, std::string> GtkBackend::create_tray(const TraySpec& desc) {
  if (state_->trays.contains(desc.id)) return std::unexpected("a tray with the id " + desc.id + " exists");
  GtkBackendState::TrayRecord tray;
  tray.icon_path = desc.icon_png.empty() ? std::string() : write_icon(state_->options, desc.id, desc.icon_png);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tray.indicator =
      app_indicator_new(desc.id.c_str(), tray.icon_path.empty() ? "application-default-icon" : tray.icon_path.c_str(),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator has no tooltip of its own; its title carries the text.
  app_indicator_set_title(tray.indicator, desc.tooltip.c_str());
  tray.menu = gtk_menu_new();
  for (const auto& item : desc.menu) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    // Separators get no handler and no entry in items, so they cannot be clicked, renamed or
    // looked up by id.
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      // The connection takes ownership of the MenuItemData. The data holds copies of both ids,
      // since desc is only borrowed for this call.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
                            new MenuItemData{state_.get(), desc.id, item.id}, free_menu_item, GConnectFlags(0));
      tray.items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), widget);
  }
  // New GTK 3 widgets start hidden, so the items must be shown before the indicator takes over the
  // menu.
  gtk_widget_show_all(tray.menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  // An indicator starts out passive, which means not displayed; this makes it appear.
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  state_->trays[desc.id] = std::move(tray);
  return {};
}

void GtkBackend::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  app_indicator_set_title(it->second.indicator, text.c_str());
#pragma GCC diagnostic pop
}

void GtkBackend::set_tray_icon(const std::string& tray_id, const std::string& icon_png) {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return;
  auto path = write_icon(state_->options, tray_id, icon_png);
  // If the write failed, the old picture stays. If the path is unchanged the picture is the same,
  // and going on would delete the very file that is on show.
  if (path.empty() || path == it->second.icon_path) return;
  std::string previous = std::exchange(it->second.icon_path, path);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  app_indicator_set_icon_full(it->second.indicator, path.c_str(), tray_id.c_str());
#pragma GCC diagnostic pop
  // The old file goes only after the indicator has been given the new path, so it is never asked
  // to show a file already removed. A failed removal is ignored and just leaves the file behind.
  if (!previous.empty()) {
    std::error_code ec;
    std::filesystem::remove(previous, ec);
  }
}

// An unknown tray or item id is silently ignored. The widget is changed in place, so its click
// handler and its position in the menu stay as they were.
void GtkBackend::set_menu_item_text(const std::string& tray_id, const std::string& item_id, const std::string& text) {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return;
  if (auto item = it->second.items.find(item_id); item != it->second.items.end())
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text.c_str());
}

void GtkBackend::set_menu_item_enabled(const std::string& tray_id, const std::string& item_id, bool enabled) {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return;
  if (auto item = it->second.items.find(item_id); item != it->second.items.end())
    gtk_widget_set_sensitive(item->second, enabled);
}

// Reads the text back from the widget itself. No value means that the tray or the item is unknown,
// separators included, while an empty string means an item without text.
std::optional<std::string> GtkBackend::menu_item_label(const std::string& tray_id, const std::string& item_id) const {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return std::nullopt;
  auto item = it->second.items.find(item_id);
  if (item == it->second.items.end()) return std::nullopt;
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->second));
  return label ? std::string(label) : std::string();
}

// Gives the item's own flag, as create_tray or set_menu_item_enabled last set it, or no value when
// the tray or item is unknown.
std::optional<bool> GtkBackend::menu_item_enabled(const std::string& tray_id, const std::string& item_id) const {
  auto it = state_->trays.find(tray_id);
  if (it == state_->trays.end()) return std::nullopt;
  auto item = it->second.items.find(item_id);
  if (item == it->second.items.end()) return std::nullopt;
  return gtk_widget_get_sensitive(item->second) != FALSE;
}

}  // namespace vostrel::platform::app
