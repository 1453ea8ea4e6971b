// The headless backend: every window and tray is a record under one mutex; the loop is a queue of
// tasks run on the bound thread. The sink is always called without the mutex held, so handlers may
// call back into the backend.
#include "platform/app/headless.hpp"

#include <cmath>

#include "common/own_origin.hpp"
#include "common/panic.hpp"

namespace vostrel::platform::app {

namespace {

std::string format_number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return std::to_string(value);
}

}  // namespace

// Starts with one monitor at scale 1.0, so logical and physical sizes are equal until set_monitors
// supplies something else.
HeadlessBackend::HeadlessBackend() {
  monitors_.push_back(Monitor{
      .name = "headless-0", .bounds = {0, 0, 1920, 1080}, .work_area = {0, 0, 1920, 1040}, .scale_factor = 1.0});
}

HeadlessBackend::~HeadlessBackend() = default;

// The pointer is stored and later read without the mutex, so attach before other threads use the
// backend, and keep the sink alive as long as calls can reach it; the destructor does not delete
// it.
void HeadlessBackend::attach(BackendSink* sink) { sink_ = sink; }

void HeadlessBackend::set_bridge_keys(BridgeKeys keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

// Binds the loop to the calling thread, once: a second call fails even from the same thread. From
// then on the driving methods called on other threads hand their work over through the queue
// instead of running it in place.
std::expected<void, std::string> HeadlessBackend::begin() {
  std::lock_guard lock(mutex_);
  if (loop_thread_) return std::unexpected(std::string("the loop is already bound"));
  loop_thread_ = std::this_thread::get_id();
  return {};
}

int HeadlessBackend::run_loop() {
  common::expect(on_loop_thread(), "the headless loop runs on the thread that began it");
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      queue_changed_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
      // Quitting is tested before the queue is read, so tasks still waiting at that moment are not
      // run; they are dropped below.
      if (quitting_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs after the lock is released, so a task may post, quit or change windows without blocking
    // on the mutex.
    task();
  }
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the queue: post refuses from here on, and on_loop runs
    // its work directly instead of waiting for a loop that is gone.
    ended_ = true;
    dropped.swap(queue_);
    code = exit_code_.value_or(0);
  }
  dropped.clear();  // outside the lock: a dropped task may own a waiter's promise
  return code;
}

// The first call wins: after quit(3), a quit(5) changes nothing and the exit code stays 3. With a
// loop bound and not yet ended, the queue is left for run_loop or drop_posted to clear.
void HeadlessBackend::quit(int code) {
  // Declared outside the locked block so that the dropped tasks are destroyed after the mutex is
  // released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    // Nobody runs a loop in a test that drives it itself: the queue goes now.
    if (!loop_thread_ || ended_) dropped.swap(queue_);
  }
  queue_changed_.notify_all();
}

// False means the task was not queued and will not run; on_loop relies on this to run the work
// itself.
bool HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (quitting_ || ended_) return false;
    queue_.push_back(std::move(task));
  }
  // Both run_loop and wait_for_posted wait on this condition, so waking a single waiter could pick
  // the one that has nothing to do.
  queue_changed_.notify_all();
  return true;
}

void HeadlessBackend::drop_posted() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();  // outside the lock: a dropped task may own a waiter's promise
}

bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ && *loop_thread_ == std::this_thread::get_id();
}

std::string HeadlessBackend::ipc_transport_script() const {
  // No page runs here; tests deliver messages with ipc_raw and invoke.
  return "function () { return Promise.reject(\"no transport in the headless backend\"); }";
}

std::vector<Monitor> HeadlessBackend::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// The first entry of the list counts as primary, and its scale factor is the one inner_size and
// scale_factor use.
std::optional<Monitor> HeadlessBackend::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// Finds a window that has not been destroyed; destroyed ones stay in the map as records but count
// as absent here. It takes no lock: call it with the mutex held, and do not keep the pointer past
// that lock, since another thread may then replace the record.
HeadlessWindow* HeadlessBackend::live(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second.destroyed ? nullptr : &it->second;
}

const HeadlessWindow* HeadlessBackend::live(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second.destroyed ? nullptr : &it->second;
}

// Appends to the window's operation log, or does nothing without a live window. Takes no lock
// either, as its callers already hold the mutex.
void HeadlessBackend::op(const std::string& label, std::string text) {
  if (auto* w = live(label)) w->operations.push_back(std::move(text));
}

// Records the window first and asks the guard second, so a handler can already find the window
// while it decides. A refused first load still counts as success; only a label in use is an error.
std::expected<void, std::string> HeadlessBackend::create_window(const WindowSpec& desc) {
  if (auto recorded = record_window(desc); !recorded) return recorded;
  // Like a real web view, the first load passes the guards; a refused one leaves a blank page.
  bool allowed = sink_ ? sink_->navigation_requested(desc.label, desc.url) : true;
  if (!allowed) {
    std::lock_guard lock(mutex_);
    // Looked up again because the handler ran without the lock and may have destroyed the window.
    if (auto* w = live(desc.label)) w->url.clear();
  }
  return {};
}

std::expected<void, std::string> HeadlessBackend::record_window(const WindowSpec& desc) {
  std::lock_guard lock(mutex_);
  // Only a live window blocks its label. The label of a destroyed one can be used again, and the
  // new record then replaces the old one together with its operation log.
  if (live(desc.label)) return std::unexpected("a window with the label " + desc.label + " exists");
  HeadlessWindow window;
  window.desc = desc;
  window.url = desc.url;
  window.visible = desc.visible;
  window.focused = desc.visible && desc.focused;
  windows_[desc.label] = std::move(window);
  return {};
}

// Marks the record instead of erasing it, so window() can still show its log after the end. A
// second call finds no live window and returns early, so the sink hears of each destruction once.
void HeadlessBackend::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto* w = live(label);
    if (!w) return;
    w->operations.push_back("destroy");
    w->destroyed = true;
    w->visible = false;
    w->focused = false;
  }
  if (sink_) sink_->window_destroyed(label);
}

void HeadlessBackend::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->visible = true;
    op(label, "show");
  }
}

void HeadlessBackend::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->visible = false;
    w->focused = false;
    op(label, "hide");
  }
}

void HeadlessBackend::unminimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->minimized = false;
    op(label, "unminimize");
  }
}

void HeadlessBackend::set_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->focused = true;
    op(label, "focus");
  }
}

// The operation is logged even when the guard refuses; only the address depends on the answer. So
// a refused navigation shows as "navigate ..." in the log with the old address unchanged.
void HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (!live(label)) return;
    op(label, "navigate " + url);
  }
  // Like a real web view, a navigation the application starts passes the guards too.
  bool allowed = sink_ ? sink_->navigation_requested(label, url) : true;
  std::lock_guard lock(mutex_);
  if (auto* w = live(label); w && allowed) w->url = url;
}

void HeadlessBackend::reload(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Only logged: no guard is asked and no page load is reported.
  op(label, "reload");
}

// The script is stored, not run. The log gets just "eval", which keeps its order among the other
// operations, and the text goes to evaluated_scripts.
void HeadlessBackend::eval_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->operations.push_back("eval");
    w->evaluated_scripts.push_back(script);
  }
}

void HeadlessBackend::set_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->desc.title = title;
    op(label, "title " + title);
  }
}

void HeadlessBackend::set_size(const std::string& label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->desc.inner_size = size;
    // For 800 by 600.5 the log reads "size 800x600.500000".
    op(label, "size " + format_number(size.width) + "x" + format_number(size.height));
  }
}

void HeadlessBackend::set_position(const std::string& label, LogicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->desc.position = position;
    op(label, "position " + format_number(position.x) + "," + format_number(position.y));
  }
}

void HeadlessBackend::set_always_on_top(const std::string& label, bool on) {
  std::lock_guard lock(mutex_);
  if (auto* w = live(label)) {
    w->desc.always_on_top = on;
    op(label, std::string("always-on-top ") + (on ? "1" : "0"));
  }
}

bool HeadlessBackend::is_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto* w = live(label);
  return w && w->visible;
}

bool HeadlessBackend::is_minimized(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto* w = live(label);
  return w && w->minimized;
}

// Scales the logical size by the primary monitor's factor and rounds to the nearest pixel, halves
// away from zero: a width of 801 at scale 1.5 is 1201.5 and gives 1202. Without monitors the
// factor is 1.0.
PhysicalSize HeadlessBackend::inner_size(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto* w = live(label);
  if (!w) return {};
  double scale = monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(w->desc.inner_size.width * scale)),
                      static_cast<std::uint32_t>(std::lround(w->desc.inner_size.height * scale))};
}

// The label is ignored: every window is treated as being on the primary monitor.
double HeadlessBackend::scale_factor(const std::string&) const {
  std::lock_guard lock(mutex_);
  return monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
}

std::string HeadlessBackend::current_url(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto* w = live(label);
  return w ? w->url : std::string();
}

std::expected<void, std::string> HeadlessBackend::create_tray(const TraySpec& desc) {
  std::lock_guard lock(mutex_);
  if (trays_.contains(desc.id)) return std::unexpected("a tray with the id " + desc.id + " exists");
  HeadlessTray tray{.id = desc.id, .tooltip = desc.tooltip, .icon_png = desc.icon_png, .items = {}};
  for (const auto& item : desc.menu)
    tray.items.push_back(
        HeadlessMenuItem{.id = item.id, .text = item.text, .enabled = item.enabled, .separator = item.separator});
  trays_[desc.id] = std::move(tray);
  return {};
}

void HeadlessBackend::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto it = trays_.find(tray_id); it != trays_.end()) it->second.tooltip = text;
}

void HeadlessBackend::set_tray_icon(const std::string& tray_id, const std::string& icon_png) {
  std::lock_guard lock(mutex_);
  if (auto it = trays_.find(tray_id); it != trays_.end()) it->second.icon_png = icon_png;
}

void HeadlessBackend::set_menu_item_text(const std::string& tray_id, const std::string& item_id,
                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return;
  // The loop does not stop at the first match, so items sharing an id all change; separators are
  // passed over even if their id matches.
  for (auto& item : it->second.items)
    if (!item.separator && item.id == item_id) item.text = text;
}

void HeadlessBackend::set_menu_item_enabled(const std::string& tray_id, const std::string& item_id, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return;
  for (auto& item : it->second.items)
    if (!item.separator && item.id == item_id) item.enabled = enabled;
}

// ---- Driving

template <class F>
auto HeadlessBackend::on_loop(F&& f) -> decltype(f()) {
  using R = decltype(f());
  // Runs f in place when no other thread has to run it: no loop is bound, this is the loop thread,
  // or the loop is ending. On the loop thread this is essential, because waiting there for a
  // posted task would block the very thread that must run it. It also lets the driving methods
  // call each other, as load_page calls request_navigation.
  bool direct;
  {
    std::lock_guard lock(mutex_);
    direct = !loop_thread_ || *loop_thread_ == std::this_thread::get_id() || ended_ || quitting_;
  }
  if (direct) return f();
  // Held by shared_ptr because std::function needs a copyable callable and a packaged_task can
  // only be moved. The callers' lambdas capture by reference, which holds because this call does
  // not return before the task has run or been dropped.
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  // The loop may have begun to quit since the check above; then the task runs here on the calling
  // thread, and its future is ready at once.
  if (!post([task] { (*task)(); })) return (*task)(), future.get();
  task.reset();  // only the posted task holds it: dropped unrun, it lets the wait below go
  try {
    // An exception thrown by f comes out here on the calling thread. A task dropped unrun breaks
    // its promise instead, which arrives as std::future_error and yields a default value, such as
    // false for bool.
    return future.get();
  } catch (const std::future_error&) {
    // The loop ended before it ran the task: nothing else runs there any more.
    if constexpr (std::is_void_v<R>) return;
    else return R{};
  }
}

// Runs the queue on the loop thread without blocking, for a test that takes the place of run_loop.
// Tasks posted meanwhile are run as well: with two queued, the first of which posts one more, it
// returns 3. It stops early once a task quits.
std::size_t HeadlessBackend::pump() {
  common::expect(on_loop_thread(), "pump runs on the loop thread");
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (quitting_ || queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

// Counts the tasks waiting now, not all ever posted, so tasks that the loop has already taken do
// not add to n.
void HeadlessBackend::wait_for_posted(std::size_t n) {
  std::unique_lock lock(mutex_);
  queue_changed_.wait(lock, [&] { return queue_.size() >= n; });
}

// The guard, the address change and both load phases happen in one loop task, so no other posted
// task runs between them. A refusal or a missing window returns false and reports no load.
bool HeadlessBackend::load_page(const std::string& label, const std::string& url) {
  return on_loop([&] {
    if (!request_navigation(label, url)) return false;
    if (sink_) sink_->page_load(label, url, PageLoadPhase::started);
    if (sink_) sink_->page_load(label, url, PageLoadPhase::finished);
    return true;
  });
}

void HeadlessBackend::report_page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  on_loop([&] {
    if (sink_) sink_->page_load(label, url, phase);
  });
}

// As if the page itself had started the navigation: unlike navigate, it leaves nothing in the
// operation log and returns the guard's answer.
bool HeadlessBackend::request_navigation(const std::string& label, const std::string& url) {
  return on_loop([&] {
    {
      std::lock_guard lock(mutex_);
      if (!live(label)) return false;
    }
    bool allowed = sink_ ? sink_->navigation_requested(label, url) : true;
    if (allowed) {
      std::lock_guard lock(mutex_);
      if (auto* w = live(label)) w->url = url;
    }
    return allowed;
  });
}

void HeadlessBackend::request_new_window(const std::string& label, const std::string& url) {
  on_loop([&] {
    if (sink_) sink_->new_window_requested(label, url);
  });
}

void HeadlessBackend::set_document_title(const std::string& label, const std::string& title) {
  on_loop([&] {
    {
      std::lock_guard lock(mutex_);
      auto* w = live(label);
      if (!w) return;
      // Kept apart from desc.title, which is the window's own title and changes through set_title.
      w->document_title = title;
    }
    if (sink_) sink_->title_changed(label, title);
  });
}

bool HeadlessBackend::request_close(const std::string& label) {
  return on_loop([&] {
    {
      std::lock_guard lock(mutex_);
      if (!live(label)) return false;
    }
    bool allowed = sink_ ? sink_->close_requested(label) : true;
    // Must be called without the mutex, since destroy_window locks it and then calls the sink.
    if (allowed) destroy_window(label);
    return allowed;
  });
}

void HeadlessBackend::minimize(const std::string& label) {
  on_loop([&] {
    std::lock_guard lock(mutex_);
    if (auto* w = live(label)) {
      w->minimized = true;
      w->focused = false;
    }
  });
}

void HeadlessBackend::click_tray_item(const std::string& tray_id, const std::string& item_id) {
  on_loop([&] {
    {
      // A menu delivers no click for a separator, a disabled item or an item it does not have.
      std::lock_guard lock(mutex_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return;
      bool clickable = false;
      for (const auto& item : it->second.items)
        if (!item.separator && item.id == item_id && item.enabled) clickable = true;
      if (!clickable) return;
    }
    if (sink_) sink_->tray_menu_clicked(tray_id, item_id);
  });
}

// Delivers a message as the window's current document would. The future gets an empty string when
// there is no live window or no sink; otherwise it waits for the sink's reply, which may come
// after this method has returned.
std::future<std::string> HeadlessBackend::ipc_raw(const std::string& label, std::string message) {
  // Shared because the reply callback may outlive this call and must be copyable. The reply may be
  // given once: a second one would make set_value throw, and a callback dropped unused breaks the
  // promise.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  on_loop([&] {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto* w = live(label);
      if (!w) {
        promise->set_value("");
        return;
      }
      // Copied under the lock, as the sink is called after it is released and the window may
      // change in between.
      url = w->url;
    }
    if (!sink_) {
      promise->set_value("");
      return;
    }
    sink_->ipc_message(label, url, std::move(message),
                       [promise](std::string reply) { promise->set_value(std::move(reply)); });
  });
  return future;
}

std::future<std::string> HeadlessBackend::invoke(const std::string& label, const std::string& command, Json args) {
  Json message = Json::object();
  message["cmd"] = command;
  message["args"] = std::move(args);
  {
    std::lock_guard lock(mutex_);
    const auto* w = live(label);
    // The key follows the address the window shows now, as a real page's would: an own page sends
    // run_key, while a foreign address, a blank page or a missing window gets remote_key. A test
    // that needs the own key must therefore have the window on an own page first.
    const bool own_document = w && common::is_own_origin_url(w->url);
    message["key"] = own_document ? keys_.run_key : keys_.remote_key;
  }
  return ipc_raw(label, message.dump());
}

// Goes straight to the sink on the calling thread, not through the loop.
PageResponse HeadlessBackend::fetch_page(std::string_view path) {
  if (!sink_) return PageResponse{.status = 404, .content_type = {}, .headers = {}, .body = {}};
  return sink_->serve_page(path);
}

// ---- Records

std::optional<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<HeadlessWindow> HeadlessBackend::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<HeadlessWindow> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

std::optional<HeadlessTray> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// Empty until quit is called, which tells "still running" apart from an exit with code 0.
std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace vostrel::platform::app
