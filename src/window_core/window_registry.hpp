// The window registry: per window label, where its page is, whether that page finished loading,
// the title it reported, and whether a first show is still pending. Each application has its own
// (managed state, made on first use); read from any thread without touching the window; written
// from the framework's callbacks on the event-loop thread and by the timed builds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/url.hpp"
#include "platform/app/app.hpp"

namespace vostrel::window_core {

// A first show still owed to one build of a window. The build number tells builds under the same
// label apart, so that a late fallback of an earlier build never shows a window built since.
struct PendingShow {
  common::MonoTime started{};
  std::uint64_t build = 0;
  friend bool operator==(const PendingShow&, const PendingShow&) = default;
};

struct WindowRecord {
  std::optional<common::Url> page_url{};
  std::optional<common::Url> loaded_url{};
  std::optional<std::string> title{};
  std::optional<PendingShow> build_started_at{};
};

inline constexpr std::string_view kPageRecordPlugin = "page-record";

class WindowRegistry {
 public:
  // A fresh build number for a timed build (never 0).
  std::uint64_t next_build();

  // Writers (each creates the record when missing).
  // Answers the pending first show it replaced, if any.
  std::optional<PendingShow> mark_build_start(const std::string& label, PendingShow pending);
  // After a failed build: removes the build's own mark and puts back the one it replaced, so that
  // an existing window under the label keeps its first show.
  void unmark_failed_build(const std::string& label, std::uint64_t build, std::optional<PendingShow> previous);
  // Takes the pending first show of the label, whatever build it belongs to. The one caller that
  // gets it owns the first show; every later caller gets none.
  std::optional<PendingShow> take_build_start(const std::string& label);
  // Takes it only when it belongs to the given build.
  std::optional<PendingShow> take_build_start_of(const std::string& label, std::uint64_t build);
  void record_title(const std::string& label, const std::string& title);
  // Notes a page-load event (the address as the web view gave it; an address that does not parse
  // leaves the two address fields as they were). Does not show anything.
  void note_page_load(const std::string& label, const std::string& url, platform::app::PageLoadPhase phase);

  // Readers (any thread; never create a record). The whole record is for tests and diagnostics.
  std::optional<WindowRecord> record(const std::string& label) const;

 private:
  template <class F>
  void write(const std::string& label, F&& f);
  template <class T, class F>
  std::optional<T> read(const std::string& label, F&& f) const;

  // One mutex over the whole map; held only for one record's lookup and copy, never around a
  // framework call or another lock, so it is always the innermost lock.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, WindowRecord> records_;
  // Set when an operation failed half-way under the lock; from then on the table is left alone.
  mutable bool broken_ = false;
  std::uint64_t builds_ = 0;
};

// The application's registry; made on first use. Any thread.
std::shared_ptr<WindowRegistry> window_registry(const platform::app::App& app);

// The registry of the application, by its operations (each as WindowRegistry's).
std::uint64_t next_window_build(const platform::app::App& app);
std::optional<PendingShow> mark_window_build_start(const platform::app::App& app, const std::string& label,
                                                   PendingShow pending);
void unmark_failed_build(const platform::app::App& app, const std::string& label, std::uint64_t build,
                         std::optional<PendingShow> previous);
std::optional<PendingShow> take_window_build_start(const platform::app::App& app, const std::string& label);
std::optional<PendingShow> take_window_build_start_of(const platform::app::App& app, const std::string& label,
                                                      std::uint64_t build);
void record_window_title(const platform::app::App& app, const std::string& label, const std::string& title);
std::optional<common::Url> window_page_url(const platform::app::App& app, const std::string& label);
std::optional<common::Url> window_loaded_url(const platform::app::App& app, const std::string& label);
std::optional<std::string> window_title(const platform::app::App& app, const std::string& label);
std::optional<WindowRecord> window_record(const platform::app::App& app, const std::string& label);

// The application-wide page-load handler: notes the event and, on a finished load, makes the
// window's pending first show with the reason "page loaded".
void record_page_load(platform::app::App& app, const std::string& label, const std::string& url,
                      platform::app::PageLoadPhase phase);
// Allows every navigation: the windows' own guards decide.
bool record_first_navigation(platform::app::App& app, const std::string& label, const std::string& url);

// Sets the page-load handler and registers the "page-record" plugin. The clock times the builds
// and the first-show fallback of this application (the real clocks in the program).
platform::app::AppBuilder& page_record_plugin(platform::app::AppBuilder& builder,
                                              common::Clock& clock = common::system_clock());

// Cancels a pending first show and hides the window; the record stays. Any thread.
void forget_and_hide_window(const platform::app::App& app, const platform::app::Window& window);
void forget_and_hide_window(const platform::app::App& app, const std::string& label);

}  // namespace vostrel::window_core
