// For tests on the gtk backend: run the GTK main context until something holds, or for a while.
#pragma once

#include <glib.h>

#include <functional>

namespace vostrel::test {

// Iterates the loop until the condition holds or the time runs out; answers the condition. The
// default limit is long: it costs nothing when the condition comes, and a web process on a loaded
// machine (the sanitizer pass beside the rest of the suite) can take well over 15 s for a page.
inline bool wait_for(const std::function<bool()>& done, int timeout_ms = 60000) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(timeout_ms),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Lets the loop run for a while, so that something that should not happen has its chance.
inline void settle(int ms) {
  bool over = false;
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace vostrel::test
