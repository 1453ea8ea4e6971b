// Fitting a window into the primary monitor's work area: size, centring, the bottom reserve, the
// scale factor and a missing monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/app/window_fit.hpp"

namespace vostrel::platform::app {
namespace {

// Uses one rectangle for both the bounds and the work area, in physical pixels. Cases where the
// two must differ build the Monitor themselves.
Monitor monitor(PhysicalRect work, double scale) {
  return Monitor{.name = "m", .bounds = work, .work_area = work, .scale_factor = scale};
}

// Sizes and positions are compared with a tiny tolerance, because results such as 1366 / 1.25 =
// 1092.8 have no exact binary form.
void expect_near(const FittedWindow& got, const FittedWindow& want) {
  EXPECT_NEAR(got.size.width, want.size.width, 1e-9);
  EXPECT_NEAR(got.size.height, want.size.height, 1e-9);
  EXPECT_NEAR(got.position.x, want.position.x, 1e-9);
  EXPECT_NEAR(got.position.y, want.position.y, 1e-9);
}

TEST(WindowFit, FitsIntoTheWorkAreaLessFortyAtTheBottom) {
  struct Case {
    const char* name;
    std::optional<Monitor> monitor;
    LogicalSize want;
    FittedWindow expected;
  };
  // The work area is divided by the scale first, then 40 logical pixels come off the height. On
  // the second screen, 1920x1040 at scale 2 gives 960x520, so 480 remain for the height. The 720
  // wide window is centred at -960 + (960 - 720) / 2 = -840.
  const std::vector<Case> cases = {
      {"main on 1920x1040", monitor({0, 0, 1920, 1040}, 1), {1280, 800}, {{1280, 800}, {320, 100}}},
      {"wizard on 1920x1040", monitor({0, 0, 1920, 1040}, 1), {720, 560}, {{720, 560}, {600, 220}}},
      {"scale 1.25", monitor({0, 0, 1366, 728}, 1.25), {1280, 800}, {{1092.8, 542.4}, {0, 0}}},
      {"smaller work area", monitor({100, 30, 1024, 600}, 1), {1280, 800}, {{1024, 560}, {100, 30}}},
      {"work area offset by a panel", monitor({0, 32, 1920, 1048}, 1), {720, 560}, {{720, 560}, {600, 256}}},
      {"work area on a second screen", monitor({-1920, 0, 1920, 1040}, 2), {720, 560}, {{720, 480}, {-840, 0}}},
      {"no monitor", std::nullopt, {850, 680}, {{850, 680}, {0, 0}}},
      {"a scale of zero reads as 1", monitor({0, 0, 1920, 1040}, 0), {1280, 800}, {{1280, 800}, {320, 100}}},
      {"a NaN scale reads as 1", monitor({0, 0, 1920, 1040}, std::nan("")), {1280, 800}, {{1280, 800}, {320, 100}}},
      {"an infinite scale reads as 1", monitor({0, 0, 1920, 1040}, INFINITY), {1280, 800}, {{1280, 800}, {320, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near(fit_window_to_monitor(c.monitor, c.want.width, c.want.height), c.expected);
  }
}

TEST(WindowFit, SmallScaledAndMissingMonitors) {
  // In the last case the work area is 1200x750 at (50, 30) in logical pixels. The position is 50 +
  // (1200 - 850) / 2 = 225 and 30 + (710 - 680) / 2 = 45. Centring in the bounds would give x =
  // 215, so the case tells the two rectangles apart.
  const struct {
    const char* name;
    std::optional<Monitor> monitor;
    FittedWindow fitted;
  } cases[] = {
      {"no monitor", std::nullopt, {{850, 680}, {0, 0}}},
      {"narrow",
       Monitor{.name = "m", .bounds = {0, 0, 800, 900}, .work_area = {0, 0, 800, 900}, .scale_factor = 1},
       {{800, 680}, {0, 90}}},
      {"low: 680 plus 40 do not fit",
       Monitor{.name = "m", .bounds = {0, 0, 1280, 700}, .work_area = {0, 0, 1280, 700}, .scale_factor = 1},
       {{850, 660}, {215, 0}}},
      {"scaled twice, offset work area",
       Monitor{.name = "m", .bounds = {0, 0, 2560, 1600}, .work_area = {100, 60, 2400, 1500}, .scale_factor = 2},
       {{850, 680}, {50 + 175, 30 + 15}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison works here because these values are whole numbers, which a double holds
    // without rounding.
    EXPECT_EQ(fit_window_to_monitor(c.monitor, 850, 680), c.fitted);
  }
}

}  // namespace
}  // namespace vostrel::platform::app
