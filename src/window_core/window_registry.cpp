/*
 * Keeps one record per window label under a mutex and hands out a pending first show to a single
 * taker. A timed build draws a number and marks its label; a finished page load, the fallback task
 * or a cancelling call then takes the mark, and whichever comes first leaves nothing for the
 * others. Record changes go through write and lookups through read, which share the lock and the
 * broken flag. The free functions fetch the application's registry and forward to it, and
 * page_record_plugin stores it at setup and feeds it page loads.
 */
#include "window_core/window_registry.hpp"

#include "window_core/window_build.hpp"

namespace vostrel::window_core {

using platform::app::App;
using platform::app::PageLoadPhase;

// Runs f on the (created) record under the lock; nothing when the table is broken.
template <class F>
void WindowRegistry::write(const std::string& label, F&& f) {
  // f runs with this lock held and std::mutex is not recursive, so f must not call the registry
  // again.
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    // An unknown label gets an empty record here, so even a take on a label never built leaves one
    // behind.
    f(records_[label]);
  } catch (...) {
    // The exception ends here. From now on writes do nothing, so takes answer none and no further
    // first show is made.
    broken_ = true;
  }
}

// Copies a field of an existing record; none for a missing label or a broken table.
template <class T, class F>
std::optional<T> WindowRegistry::read(const std::string& label, F&& f) const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  try {
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    // The result is built before the lock is released, so a later write cannot change what the
    // caller holds.
    return f(it->second);
  } catch (...) {
    broken_ = true;
    return std::nullopt;
  }
}

std::uint64_t WindowRegistry::next_build() {
  std::lock_guard lock(mutex_);
  // Incremented before it is returned, so the first number is 1 and PendingShow's default 0
  // matches no build.
  return ++builds_;
}

std::optional<PendingShow> WindowRegistry::mark_build_start(const std::string& label, PendingShow pending) {
  std::optional<PendingShow> previous;
  write(label, [&](WindowRecord& rec) {
    // Saved before the overwrite, so that a build that fails can hand it back to
    // unmark_failed_build.
    previous = rec.build_started_at;
    rec.build_started_at = pending;
  });
  return previous;
}

void WindowRegistry::unmark_failed_build(const std::string& label, std::uint64_t build,
                                         std::optional<PendingShow> previous) {
  write(label, [&](WindowRecord& rec) {
    // If build 7 replaced the mark of build 5 and fails, 5 is put back. If the mark is already
    // taken or belongs to build 8, it stays as it is.
    if (rec.build_started_at && rec.build_started_at->build == build) rec.build_started_at = previous;
  });
}

std::optional<PendingShow> WindowRegistry::take_build_start(const std::string& label) {
  std::optional<PendingShow> taken;
  write(label, [&](WindowRecord& rec) {
    taken = rec.build_started_at;
    rec.build_started_at.reset();
  });
  return taken;
}

std::optional<PendingShow> WindowRegistry::take_build_start_of(const std::string& label, std::uint64_t build) {
  std::optional<PendingShow> taken;
  write(label, [&](WindowRecord& rec) {
    // When the fallback of build 3 runs after build 4 has marked the label, the numbers differ and
    // build 4 keeps its pending show.
    if (!rec.build_started_at || rec.build_started_at->build != build) return;
    taken = rec.build_started_at;
    rec.build_started_at.reset();
  });
  return taken;
}

void WindowRegistry::record_title(const std::string& label, const std::string& title) {
  write(label, [&](WindowRecord& rec) { rec.title = title; });
}

void WindowRegistry::note_page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  // Parsed before the lock: the lock only covers the store.
  auto parsed = common::parse_url(url);
  write(label, [&](WindowRecord& rec) {
    if (phase == PageLoadPhase::finished) {
      // Only a finished load moves loaded_url. With /a finished and /b starting, page_url is /b
      // while loaded_url is still /a.
      if (parsed) rec.loaded_url = *parsed;
    } else {
      // The previous page's title is dropped once another load begins, even when the new address
      // does not parse.
      rec.title.reset();
    }
    if (parsed) rec.page_url = *parsed;
  });
}

std::optional<WindowRecord> WindowRegistry::record(const std::string& label) const {
  return read<WindowRecord>(label, [](const WindowRecord& rec) { return rec; });
}

std::shared_ptr<WindowRegistry> window_registry(const App& app) {
  auto registry = app.try_state<WindowRegistry>();
  if (!registry) {
    // Two first users may race: the one stored first is the one both get.
    app.manage(std::make_shared<WindowRegistry>());
    registry = app.try_state<WindowRegistry>();
  }
  return registry;
}

std::uint64_t next_window_build(const App& app) { return window_registry(app)->next_build(); }

std::optional<PendingShow> mark_window_build_start(const App& app, const std::string& label, PendingShow pending) {
  return window_registry(app)->mark_build_start(label, pending);
}

void unmark_failed_build(const App& app, const std::string& label, std::uint64_t build,
                         std::optional<PendingShow> previous) {
  window_registry(app)->unmark_failed_build(label, build, previous);
}

std::optional<PendingShow> take_window_build_start(const App& app, const std::string& label) {
  return window_registry(app)->take_build_start(label);
}

std::optional<PendingShow> take_window_build_start_of(const App& app, const std::string& label, std::uint64_t build) {
  return window_registry(app)->take_build_start_of(label, build);
}

void record_window_title(const App& app, const std::string& label, const std::string& title) {
  window_registry(app)->record_title(label, title);
}

std::optional<common::Url> window_page_url(const App& app, const std::string& label) {
  auto rec = window_registry(app)->record(label);
  // None stands for an unknown label as well as for a record without an address yet.
  return rec ? rec->page_url : std::nullopt;
}
std::optional<common::Url> window_loaded_url(const App& app, const std::string& label) {
  auto rec = window_registry(app)->record(label);
  return rec ? rec->loaded_url : std::nullopt;
}
std::optional<std::string> window_title(const App& app, const std::string& label) {
  auto rec = window_registry(app)->record(label);
  return rec ? rec->title : std::nullopt;
}
std::optional<WindowRecord> window_record(const App& app, const std::string& label) {
  return window_registry(app)->record(label);
}

void record_page_load(App& app, const std::string& label, const std::string& url, PageLoadPhase phase) {
  window_registry(app)->note_page_load(label, url, phase);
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
    // Only a pointer to the clock is kept, so the clock must outlive the application.
    app.manage(std::make_shared<WindowTimingClock>(WindowTimingClock{&clock}));
    app.manage(std::make_shared<WindowRegistry>());
    return {};
  };
  builder.plugin(std::move(plugin));
  return builder;
}

void forget_and_hide_window(const App& app, const platform::app::Window& window) {
  take_window_build_start(app, window.label());
  (void)window.hide();  // a window that is gone is already out of sight
}

void forget_and_hide_window(const App& app, const std::string& label) {
  // Taken at once on the calling thread, before the hide is posted, so a page load finishing in
  // between finds nothing to show.
  take_window_build_start(app, label);
  if (app.on_main_thread()) {
    if (auto window = app.window(label)) (void)window->hide();
    return;
  }
  (void)app.post_to_app([label](App& application) {
    if (auto window = application.window(label)) (void)window->hide();
  });
}

}  // namespace vostrel::window_core
