// runtime-cmd, runtime-health: the runtime's supervisor driven exactly as the shell drives it.
// run-timed, exit-latency, monotonic-now: the process runner measured, for the benchmarks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "devtool.hpp"
#include "platform/process.hpp"
#include "platform/process_run.hpp"
#include "sidecar/runtime_command.hpp"

namespace vostrel::devtool {
namespace {

using Steady = std::chrono::steady_clock;

// The arguments after "--".
Args after_separator(const Args& args) {
  // Only the first "--" splits the line, so a later one is passed on to the command. With no
  // separator the result is empty, which the callers treat as a usage error.
  auto it = std::find(args.begin(), args.end(), "--");
  return it == args.end() ? Args{} : Args(it + 1, args.end());
}

// Without a separator, std::find gives the end and the whole list comes back as options.
Args before_separator(const Args& args) {
  auto it = std::find(args.begin(), args.end(), "--");
  return Args(args.begin(), it);
}

// Digits only, so a sign, a space or "12a" gives nullopt, while "007" gives 7. The nine-digit cap
// keeps the value at 999999999 or less, which fits even a 32-bit long, so std::stol can't throw.
// Zero passes; callers that need at least one check that themselves.
std::optional<long> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stol(text);
}

int runtime_cmd(const Args& args) {
  // Options are looked up only before the separator, so a "--timeout" among the command's own
  // arguments is not mistaken for ours.
  const Args options = before_separator(args);
  const Args command_args = after_separator(args);
  const std::string root = option_value(options, "--root");
  const std::string data = option_value(options, "--app-data");
  const auto seconds = whole_number(option_value(options, "--timeout"));
  if (root.empty() || data.empty() || !seconds || command_args.empty()) return usage_error("runtime-cmd");
  // The command runs in the root folder, so the paths it is given must not depend on ours.
  const sidecar::RuntimePaths paths{std::filesystem::absolute(root), std::filesystem::absolute(data)};
  auto out =
      platform::run_with_timeout(sidecar::runtime_cli_command(paths, command_args), std::chrono::seconds(*seconds));
  if (!out) {
    std::printf("none\n");
    return 2;
  }
  // Written by length and with no added line break, so the output passes through unchanged even if
  // it holds zero bytes.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

int runtime_health(const Args& args) {
  const std::string root = option_value(args, "--root");
  const std::string data = option_value(args, "--app-data");
  if (root.empty() || data.empty()) return usage_error("runtime-health");
  auto result = sidecar::runtime_health_check(std::filesystem::absolute(root), std::filesystem::absolute(data));
  if (!result) return print_line(result.error().message, 1);
  std::printf("ok\n");
  return 0;
}

// Needs a non-empty argv, since argv[0] is read unchecked; run_timed tests for that first and
// exit_latency passes a fixed pair.
platform::ProcessCommand plain_command(const Args& argv) {
  platform::ProcessCommand command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.env = platform::inherited_environment();
  return command;
}

int run_timed(const Args& args) {
  const Args argv = after_separator(args);
  const auto repeat = whole_number(option_value(before_separator(args), "--repeat", "50"));
  if (argv.empty() || !repeat || *repeat < 1) return usage_error("run-timed");
  std::vector<double> ms;
  for (long i = 0; i < *repeat; ++i) {
    // The clock starts before plain_command runs, so each sample also includes building the
    // command and gathering the environment.
    auto begin = Steady::now();
    auto out = platform::run_with_timeout(plain_command(argv), std::chrono::seconds(20));
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - begin).count());
    // One run without a result ends the whole measurement, so the statistics never mix in failed
    // runs.
    if (!out) {
      std::printf("none\n");
      return 2;
    }
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  // After the sort, front and back are the extremes. For an even count the median is the upper of
  // the two middle samples: 50 runs take index 25, the 26th smallest.
  std::printf("runs %ld mean %.3f ms median %.3f ms min %.3f ms max %.3f ms\n", *repeat, sum / ms.size(),
              ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}

// Prints the monotonic clock in nanoseconds and ends at once: the instant just before a child's exit.
int monotonic_now(const Args&) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
  std::printf("%lld", static_cast<long long>(ns));
  // _exit skips the flushing of stdio buffers, so without this the number could be lost when
  // standard output is a pipe.
  std::fflush(stdout);
  ::_exit(0);
}

// Runs this same program as a child that prints its clock just before exiting, then subtracts that
// from the clock read here once the runner returns. This works because both processes read the
// same system-wide monotonic clock.
int exit_latency(const Args& args) {
  const auto repeat = whole_number(option_value(args, "--repeat", "50"));
  if (!repeat || *repeat < 1) return usage_error("exit-latency");
  auto self = platform::current_exe_path();
  if (!self) return 2;
  std::vector<double> us;
  for (long i = 0; i < *repeat; ++i) {
    auto out = platform::run_with_timeout(plain_command({self->string(), "monotonic-now"}), std::chrono::seconds(20));
    // Read before the output is examined, so parsing it does not count as latency.
    auto returned = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
    if (!out || out->empty()) {
      std::printf("none\n");
      return 2;
    }
    // Nanoseconds to microseconds: a child reading of 5000000 and a return at 5250000 give 250.0.
    us.push_back(static_cast<double>(returned - std::stoll(*out)) / 1000.0);
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("runs %ld exit-to-return mean %.1f us median %.1f us min %.1f us max %.1f us\n", *repeat, sum / us.size(),
              us[us.size() / 2], us.front(), us.back());
  return 0;
}

const Registration r1({"runtime-cmd", "--root ROOT --app-data DIR --timeout S -- ARGS...", runtime_cmd});
const Registration r2({"runtime-health", "--root ROOT --app-data DIR", runtime_health});
const Registration r3({"run-timed", "[--repeat N] -- PROGRAM [ARGS...]", run_timed});
const Registration r4({"exit-latency", "[--repeat N]", exit_latency});
const Registration r5({"monotonic-now", "", monotonic_now});

}  // namespace
}  // namespace vostrel::devtool
