// The quit's update bookkeeping: a quit with the gate phase unknown leaves the count and the
// once-flag alone; a known phase gives one start back, once per process; the bootstrap
// application (no shell state) touches nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/io.hpp"
#include "context/app_config.hpp"
#include "platform/app/headless.hpp"
#include "shell/quit_bookkeeping.hpp"
#include "shell/shell_setup.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;

struct QuitApp {
  test::TempDir dir{"vostrel-quit-bookkeeping"};
  std::optional<app::App> application;
  QuitApp(bool with_shell_state) {
    fs::create_directories(dir / "update-staging");
    auto built = app::AppBuilder().build(std::make_shared<app::HeadlessBackend>());
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    application = *built;
    application->start({});
    if (with_shell_state) {
      auto state = std::make_shared<ShellState>();
      state->paths = ShellPaths{dir / "runtime", dir.path()};
      application->manage<ShellState>(state);
    }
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
    settle_update_bookkeeping_at_quit(*q.application, GatePhase{});
    EXPECT_EQ(q.tries(), 3u);
    settle_update_bookkeeping_at_quit(*q.application, known);
    EXPECT_EQ(q.tries(), 2u);
    settle_update_bookkeeping_at_quit(*q.application, known);
    EXPECT_EQ(q.tries(), 2u) << "a second quit call gives nothing back";
  }
}

TEST(QuitBookkeeping, NeverBelowZeroNorFromTheExhaustedCount) {
  for (std::uint32_t tries : {0u, update::kTriesExhausted}) {
    QuitApp q(true);
    q.put_tries(tries);
    settle_update_bookkeeping_at_quit(*q.application, GatePhase::done());
    EXPECT_EQ(q.tries(), tries);
  }
}

TEST(QuitBookkeeping, WithoutTheShellStateNothingHappens) {
  QuitApp q(false);
  q.put_tries(3);
  settle_update_bookkeeping_at_quit(*q.application, GatePhase::done());
  EXPECT_EQ(q.tries(), 3u);
}

}  // namespace
}  // namespace vostrel::shell
