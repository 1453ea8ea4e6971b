#include "context/app_start.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/panic.hpp"
#include "common/thread.hpp"
#include "context/framework_join.hpp"
#include "context/window_icon.hpp"

namespace vostrel::context {
namespace {

// _exit, not exit: the crash log is written and nothing else is owed. exit would run the static
// destructors and the libraries' exit handlers while threads the framework or a plugin started
// may still be running, and a handler could block or fault on a half-built application.
void end_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

StartedApplication start_application(platform::app::AppBuilder builder, std::shared_ptr<platform::app::Backend> backend,
                                     ContextStart start) {
  AssetStore store = start.store.data ? start.store : embedded_pages();
  ContextBuild body =
      start.build ? std::move(start.build)
                  : [](std::optional<ApplicationContext>& place, AssetStore s) { run_shell_context_build(place, s); };
  std::optional<ApplicationContext> place;
  auto thread = common::spawn_thread(std::string(kContextThreadName), kContextThreadStack,
                                     [&place, &body, store] { body(place, store); });
  if (!thread) common::panic(std::string(kMsgContextThread) + ": " + thread.error());
  if (!thread->join() || !place) {
    std::cerr << kMsgContextPanicked << std::endl;
    auto end = start.end_process ? start.end_process : end_process_now;
    end(kContextPanicExitCode);
    common::panic(std::string(kMsgContextPanicked));  // only when a test's ending returned
  }
  ApplicationContext context = std::move(*place);

  if (start.with_context) start.with_context(context, builder);
  builder.permission_check(window_grant_check(context.permissions.grant));
  builder.page_server(own_origin_page_server(context.assets, context.config));
  for (const auto& script : context.page_api_scripts) builder.init_script(script);
  // Every window shows the program's icon (the picture the context was made from).
  if (context.default_window_icon)
    if (auto png = get(context.assets, kWindowIconKey)) builder.window_icon(std::move(*png));

  auto built = builder.build(std::move(backend));
  if (!built) common::panic(std::string(start.build_failed_text) + ": " + built.error());
  return StartedApplication{std::move(*built), std::move(context)};
}

}  // namespace vostrel::context
