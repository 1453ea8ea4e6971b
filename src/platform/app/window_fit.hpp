// Fits a requested window size into the primary monitor's work area, centred, with 40 logical
// pixels kept free at the bottom: pure geometry over the framework's monitor description.
#pragma once

#include <algorithm>
#include <cmath>

#include "platform/app/app.hpp"

namespace vostrel::platform::app {

inline constexpr double kMonitorBottomReserve = 40;

struct FittedWindow {
  LogicalSize size{};
  LogicalPosition position{};
  friend bool operator==(const FittedWindow&, const FittedWindow&) = default;
};

// All values in logical pixels (physical values divided by the monitor's scale factor). Without a
// primary monitor: the requested size at 0, 0. A scale that is not a positive normal number (a
// backend fault) reads as 1 rather than giving a window of no size or NaN.
inline FittedWindow fit_window_to_monitor(const std::optional<Monitor>& monitor, double width, double height) {
  if (!monitor) return {{width, height}, {0, 0}};
  const double scale = std::isnormal(monitor->scale_factor) && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  const auto& area = monitor->work_area;
  const double left = area.x / scale, top = area.y / scale;
  const double mw = area.width / scale, mh = area.height / scale;
  // std::min answers its first argument when the other is not a number: the requested value.
  const double w = std::min(width, mw);
  const double h = std::min(height, mh - kMonitorBottomReserve);
  const double x = left + std::max(0.0, (mw - w) / 2);
  const double y = top + std::max(0.0, (mh - h - kMonitorBottomReserve) / 2);
  return {{w, h}, {x, y}};
}

inline FittedWindow fit_window_to_monitor(const App& app, double width, double height) {
  return fit_window_to_monitor(app.primary_monitor(), width, height);
}

}  // namespace vostrel::platform::app
