// mic-idle: the microphone indicator's idle cycles against a bare 50 ms sleep loop, for the
// benchmark: the period of a cycle and the thread's processor time per cycle, each loop on a
// thread of its own, over an app-data folder whose voice status says the microphone is closed.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_data_files.hpp"
#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "devtool.hpp"
#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/mic_indicator.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/update/shell_road.hpp"

namespace vostrel::devtool {
namespace {

using Steady = std::chrono::steady_clock;

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct LoopCost {
  double period_ms = 0;
  double cpu_us = 0;  // per cycle
};

// The median period and the median processor time of the blocks, each on its own.
LoopCost median_cost(std::vector<LoopCost> blocks) {
  const auto mid = blocks.size() / 2;
  std::nth_element(blocks.begin(), blocks.begin() + static_cast<long>(mid), blocks.end(),
                   [](const LoopCost& a, const LoopCost& b) { return a.period_ms < b.period_ms; });
  const double period = blocks[mid].period_ms;
  std::nth_element(blocks.begin(), blocks.begin() + static_cast<long>(mid), blocks.end(),
                   [](const LoopCost& a, const LoopCost& b) { return a.cpu_us < b.cpu_us; });
  return LoopCost{period, blocks[mid].cpu_us};
}

// Runs `cycles` rounds of work-then-sleep on a thread of its own.
template <class Work>
LoopCost measure(long cycles, Work work) {
  LoopCost cost;
  auto runner = common::spawn_thread("mic-idle", 0, [&] {
    auto& clock = common::system_clock();
    const double cpu_start = thread_cpu_us();
    const auto start = Steady::now();
    for (long i = 0; i < cycles; ++i) {
      work();
      clock.sleep_for(shell::kMicIndicatorPeriod);
    }
    cost.period_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count() / cycles;
    cost.cpu_us = (thread_cpu_us() - cpu_start) / cycles;
  });
  if (!runner) common::panic("failed to spawn thread mic-idle: " + runner.error());
  (void)runner->join();
  return cost;
}

int mic_idle(const Args& args) {
  const long cycles = std::stol(option_value(args, "--cycles", "200"));
  const std::string folder = option_value(args, "--app-data");
  if (cycles < 1 || folder.empty()) return usage_error("mic-idle");
  const common::Path data = folder;
  std::filesystem::create_directories(data);
  // The runtime's record while nobody speaks: closed, the heartbeat current.
  const std::string idle =
      "{\"failed\":false,\"heartbeat\":" + std::to_string(common::unix_seconds(common::system_clock().wall_now())) +
      ",\"mic_open\":false,\"pid\":" + std::to_string(::getpid()) + "}";
  if (!common::write_file(data / common::kVoiceStatusFile, idle)) return 1;
  std::filesystem::remove(data / common::kVoicePageStatusFile);

  auto backend = std::make_shared<platform::app::HeadlessBackend>();
  auto built = platform::app::AppBuilder().build(backend);
  if (!built) return 1;
  platform::app::App application = *built;
  application.start({});
  auto state = std::make_shared<shell::ShellState>();
  state->sidecar.paths = {data / "runtime", data};
  auto road = shell::shell_update_road(application, state);
  if (!road) return 1;
  auto context = shell::make_shell_context(state);
  if (!context) return 1;
  auto tray = shell::build_shell_tray(application, *context);
  if (!tray) return 1;
  shell::MicIndicator indicator(application, shell::MicIndicatorInputs{
                                                 .voice_status_file = data / common::kVoiceStatusFile,
                                                 .voice_page_status_file = data / common::kVoicePageStatusFile,
                                                 .item = tray->items.mic_indicator,
                                                 .tooltip = tray->tooltip,
                                             });

  // Interleaved blocks (bare, indicator, bare, ...) and the median block of each, so that a
  // change of the machine's load weighs on both alike.
  const long rounds = std::max(1L, std::min(cycles, std::stol(option_value(args, "--rounds", "5"))));
  std::vector<LoopCost> bare_blocks;
  std::vector<LoopCost> mic_blocks;
  bool opened = false;
  for (long r = 0; r < rounds; ++r) {
    bare_blocks.push_back(measure(cycles / rounds, [] {}));
    mic_blocks.push_back(measure(cycles / rounds, [&] { opened = indicator.cycle() || opened; }));
  }
  if (opened) return 1;  // not idle after all
  const LoopCost bare = median_cost(bare_blocks);
  const LoopCost mic = median_cost(mic_blocks);
  std::printf("bare sleep loop     cycles %ld period %.3f ms cpu %.1f us/cycle\n", cycles, bare.period_ms, bare.cpu_us);
  std::printf("microphone idle     cycles %ld period %.3f ms cpu %.1f us/cycle\n", cycles, mic.period_ms, mic.cpu_us);
  std::printf("ratio period %.4f (goal <= 1.2) cpu %.2f (goal <= 1.5)\n", mic.period_ms / bare.period_ms,
              mic.cpu_us / bare.cpu_us);
  return 0;
}

const Registration reg_mic_idle{{"mic-idle", "--app-data DIR [--cycles N] [--rounds N]", mic_idle}};

}  // namespace
}  // namespace vostrel::devtool
