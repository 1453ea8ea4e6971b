// The quit hands its update bookkeeping to the road with the gate state it finds: unknown leaves the
// count and the once-flag alone; a known phase gives one start back, once per process (the road's
// own rules are tested with it); a shell state without a road (as the developer tool makes one)
// touches nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/io.hpp"
#include "context/app_config.hpp"
#include "platform/app/headless.hpp"
#include "shell/run_events.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/update/shell_road.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;

struct QuitApp {
  test::TempDir dir{"vostrel-quit-bookkeeping"};
  std::optional<app::App> application;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::shared_ptr<ShellContext> context = make_shell_context(state).value();
  QuitApp(bool with_road) {
    fs::create_directories(dir / "update-staging");
    auto built = app::AppBuilder().build(std::make_shared<app::HeadlessBackend>());
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    application = *built;
    application->start({});
    state->sidecar.paths = ShellPaths{dir / "runtime", dir.path()};
    if (with_road) {
      auto road = shell_update_road(*application, state);
      if (!road) ADD_FAILURE() << road.error();
    }
  }
  // The port watch's record of a gate answer, now.
  void answer(GatePhase phase) {
    {
      std::lock_guard lock(state->last_phase_mutex);
      state->last_phase = std::move(phase);
    }
    std::lock_guard lock(state->last_gate_answer_at_mutex);
    state->last_gate_answer_at = common::system_clock().monotonic_now();
  }
  void put_tries(std::uint32_t tries) {
    ASSERT_TRUE(update::write_pending_update(dir.path(), "0.0.9", context::kVersionText, tries));
  }
  std::uint32_t tries() const {
    auto record = update::read_pending_update(dir.path());
    return record ? record->tries : 12345;
  }
};

TEST(QuitBookkeeping, AKnownPhaseGivesOneStartBackOncePerProcess) {
  for (const GatePhase& known : {GatePhase::done(), GatePhase::phase_text("background")}) {
    QuitApp q(true);
    q.put_tries(3);
    // Unknown first: nothing changes and the once-flag stays free.
    prepare_quit(*q.context, *q.application);
    EXPECT_EQ(q.tries(), 3u);
    q.answer(known);
    prepare_quit(*q.context, *q.application);
    EXPECT_EQ(q.tries(), 2u);
    prepare_quit(*q.context, *q.application);
    EXPECT_EQ(q.tries(), 2u) << "a second quit call gives nothing back";
  }
}

TEST(QuitBookkeeping, WithoutAnUpdateRoadNothingHappens) {
  QuitApp q(false);
  q.put_tries(3);
  prepare_quit(*q.context, *q.application);
  EXPECT_EQ(q.tries(), 3u);
}

}  // namespace
}  // namespace vostrel::shell
