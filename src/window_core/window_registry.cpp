#include "window_core/window_registry.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "window_core/window_build.hpp"

namespace vostrel::window_core {
namespace {

using platform::app::App;
using platform::app::PageLoadPhase;

// One mutex over the whole map; held only for one record's lookup and copy, never around a
// framework call or another lock, so it is always the innermost lock.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, WindowRecord> records;
  // Set when an operation failed half-way under the lock; from then on the table is left alone.
  bool broken = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// Runs f on the (created) record under the lock; nothing when the table is broken.
template <class F>
void write_record(const std::string& label, F&& f) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.broken) return;
  try {
    f(r.records[label]);
  } catch (...) {
    r.broken = true;
  }
}

// Copies a field of an existing record; none for a missing label or a broken table.
template <class T, class F>
std::optional<T> read_record(const std::string& label, F&& f) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.broken) return std::nullopt;
  try {
    auto it = r.records.find(label);
    if (it == r.records.end()) return std::nullopt;
    return f(it->second);
  } catch (...) {
    r.broken = true;
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t next_window_build() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::optional<PendingShow> mark_window_build_start(const std::string& label, PendingShow pending) {
  std::optional<PendingShow> previous;
  write_record(label, [&](WindowRecord& rec) {
    previous = rec.build_started_at;
    rec.build_started_at = pending;
  });
  return previous;
}

void unmark_failed_build(const std::string& label, std::uint64_t build, std::optional<PendingShow> previous) {
  write_record(label, [&](WindowRecord& rec) {
    if (rec.build_started_at && rec.build_started_at->build == build) rec.build_started_at = previous;
  });
}

std::optional<PendingShow> take_window_build_start(const std::string& label) {
  std::optional<PendingShow> taken;
  write_record(label, [&](WindowRecord& rec) {
    taken = rec.build_started_at;
    rec.build_started_at.reset();
  });
  return taken;
}

std::optional<PendingShow> take_window_build_start_of(const std::string& label, std::uint64_t build) {
  std::optional<PendingShow> taken;
  write_record(label, [&](WindowRecord& rec) {
    if (!rec.build_started_at || rec.build_started_at->build != build) return;
    taken = rec.build_started_at;
    rec.build_started_at.reset();
  });
  return taken;
}

void record_window_title(const std::string& label, const std::string& title) {
  write_record(label, [&](WindowRecord& rec) { rec.title = title; });
}

void note_page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  // Parsed before the lock: the lock only covers the store.
  auto parsed = common::parse_url(url);
  write_record(label, [&](WindowRecord& rec) {
    if (phase == PageLoadPhase::finished) {
      if (parsed) rec.loaded_url = *parsed;
    } else {
      rec.title.reset();
    }
    if (parsed) rec.page_url = *parsed;
  });
}

std::optional<common::Url> window_page_url(const std::string& label) {
  return read_record<common::Url>(label, [](const WindowRecord& rec) { return rec.page_url; });
}
std::optional<common::Url> window_loaded_url(const std::string& label) {
  return read_record<common::Url>(label, [](const WindowRecord& rec) { return rec.loaded_url; });
}
std::optional<std::string> window_title(const std::string& label) {
  return read_record<std::string>(label, [](const WindowRecord& rec) { return rec.title; });
}
std::optional<WindowRecord> window_record(const std::string& label) {
  return read_record<WindowRecord>(label, [](const WindowRecord& rec) { return rec; });
}

void record_page_load(App& app, const std::string& label, const std::string& url, PageLoadPhase phase) {
  note_page_load(label, url, phase);
  if (phase != PageLoadPhase::finished) return;
  // The registry lock is released here; show_window_once takes it again for its take.
  if (auto window = app.window(label)) show_window_once(app, *window, kReasonPageLoaded);
}

bool record_first_navigation(App&, const std::string&, const std::string&) { return true; }

platform::app::AppBuilder& page_record_plugin(platform::app::AppBuilder& builder, common::Clock& clock) {
  builder.on_page_load(record_page_load);
  platform::app::Plugin plugin;
  plugin.name = std::string(kPageRecordPlugin);
  plugin.on_navigation = record_first_navigation;
  plugin.setup = [&clock](App& app) -> std::expected<void, std::string> {
    app.manage(std::make_shared<WindowTimingClock>(WindowTimingClock{&clock}));
    return {};
  };
  builder.plugin(std::move(plugin));
  return builder;
}

void forget_and_hide_window(const platform::app::Window& window) {
  take_window_build_start(window.label());
  (void)window.hide();  // a window that is gone is already out of sight
}

void forget_and_hide_window(const App& app, const std::string& label) {
  take_window_build_start(label);
  if (app.on_main_thread()) {
    if (auto window = app.window(label)) (void)window->hide();
    return;
  }
  (void)app.post_to_main_thread([app, label] {
    if (auto window = app.window(label)) (void)window->hide();
  });
}

}  // namespace vostrel::window_core
