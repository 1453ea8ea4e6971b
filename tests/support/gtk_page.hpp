// For tests on the gtk backend: the web view of a window, and a script run in its page whose
// result comes back as JSON. Header-only: only the gtk tests include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "support/gtk_loop.hpp"

namespace vostrel::test {

inline WebKitWebView* web_view_of(platform::app::GtkBackend& backend, const std::string& label) {
  auto* window = static_cast<GtkWidget*>(backend.native_window(label));
  return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// Runs an async function body in the page; what it returns as JSON text, or none when the script
// failed (its error is written to standard error) or the window has no web view.
inline std::optional<std::string> page_text(platform::app::GtkBackend& backend, const std::string& label,
                                            const std::string& body) {
  WebKitWebView* view = web_view_of(backend, label);
  if (!view) return std::nullopt;
  struct Wait {
    bool done = false;
    std::optional<std::string> text;
  } wait;
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            w->text = text;
            g_free(text);
          }
          g_object_unref(value);
        } else {
          std::fprintf(stderr, "page script failed: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        w->done = true;
      },
      &wait);
  wait_for([&] { return wait.done; });
  return wait.text;
}

// The same, parsed: "<no view>" without the window, "<no result>" when the script failed.
inline common::Json page_json(platform::app::GtkBackend& backend, const std::string& label, const std::string& body) {
  if (!web_view_of(backend, label)) return common::Json("<no view>");
  auto text = page_text(backend, label, body);
  if (!text) return common::Json("<no result>");
  return common::Json::parse(*text, nullptr, false);
}

}  // namespace vostrel::test
