// The one start sequence of both applications: the application context is built on a thread of
// its own (8 MiB stack), joined, and handed to the builder (permission check, page server of the
// own origin, page API scripts) before the application is built. A context that cannot be made
// ends the process the same way for both applications.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "context/application_context.hpp"
#include "platform/app/app.hpp"

namespace vostrel::context {

inline constexpr std::string_view kMsgContextThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kMsgContextPanicked = "the generated application context panicked during creation";
inline constexpr int kContextPanicExitCode = 101;

// The body of the context thread: fills the place from the store (it may panic or leave it empty).
using ContextBuild = std::function<void(std::optional<ApplicationContext>& place, AssetStore store)>;

struct ContextStart {
  AssetStore store{};    // the embedded pages when empty
  ContextBuild build{};  // run_shell_context_build when empty
  // Ends the process after a failed context, with kContextPanicExitCode; empty: flush the C
  // streams and _exit. A test's ending may return: the start then panics with the same text.
  std::function<void(int)> end_process{};
  // What the application adds to the builder once its context exists (may panic).
  std::function<void(const ApplicationContext&, platform::app::AppBuilder&)> with_context{};
  // The panic text's beginning when the application does not build.
  std::string_view build_failed_text{};
};

struct StartedApplication {
  platform::app::App app;
  ApplicationContext context;
};

// Runs the sequence on the calling thread and answers the built application, not yet running,
// with its context. A thread that cannot start panics with kMsgContextThread and the system's
// error; a failed build panics with build_failed_text and the builder's error. A context that
// panicked, threw or was left empty writes kMsgContextPanicked and a line feed to standard error
// (the panic hook has written the crash log already) and ends the process.
StartedApplication start_application(platform::app::AppBuilder builder, std::shared_ptr<platform::app::Backend> backend,
                                     ContextStart start);

}  // namespace vostrel::context
