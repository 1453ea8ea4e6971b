/*
 * Builds and runs the setup application: a tray, one window on the setup page, and the commands
 * that page calls. build_bootstrap_app makes one shared state, hands it to the command handler and
 * the setup step, and after the start adds what only a started application can give: worker
 * threads for the pools and the tray picture. The setup step then reads that state to make the
 * tray, clear old web-view stores and open the window. Closing the window only hides it; the
 * tray's show item and a second start of the program both bring it back through
 * show_bootstrap_window.
 */
#include "bootstrap/bootstrap_app.hpp"

#include <zlib.h>

#include <iostream>

#include "common/own_origin.hpp"
#include "common/url.hpp"
#include "platform/app/quit_signals.hpp"
#include "platform/app/window_fit.hpp"
#include "platform/paths.hpp"
#include "window_core/webview_store_cleanup.hpp"
#include "window_core/window_build.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::bootstrap {

namespace {

namespace app = platform::app;

// Most significant byte first, as PNG wants its integers: 850 is 0x352 and goes out as 00 00 03
// 52.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, while the checksum covers type and data together, which is why
// the two are joined first. An empty chunk such as IEND still gets length 0 and a checksum over
// its four type letters.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A service that was not set counts as an unknown folder: calling an empty std::function would
// throw. The setup step then skips the store cleanup.
std::optional<common::Path> app_data_folder(const BootstrapState& state) {
  if (!state.services.app_data) return std::nullopt;
  return state.services.app_data();
}

std::optional<common::Path> profile_folder(const BootstrapState& state) {
  if (!state.services.profile_dir) return std::nullopt;
  return state.services.profile_dir();
}

}  // namespace

// Without a base to resolve against, a relative address does not parse and is refused. The path is
// compared whole, so "/bootstrap.html/x" is refused too.
bool allow_bootstrap_navigation(std::string_view url) {
  auto parsed = common::parse_url(url);
  if (!parsed) return false;
  if (!common::is_own_origin(*parsed)) return false;
  return parsed->pathname == kBootstrapPagePath && !parsed->has_query && !parsed->has_fragment;
}

// Each step runs whatever the one before it answered, and a window that does not exist is no
// error.
void show_bootstrap_window(const app::App& application) {
  auto window = application.window(std::string(kBootstrapLabel));
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_setup_tray_menu_event(app::App& application, const std::string& item_id) {
  if (item_id == kTrayItemShow) {
    show_bootstrap_window(application);
  } else if (item_id == kTrayItemQuit) {
    application.exit(0);
  }
}

// The second start's arguments and working folder are ignored; it only brings the window forward.
void on_second_start_bootstrap(app::App& application, const std::vector<std::string>&, const std::string&) {
  show_bootstrap_window(application);
}

void on_bootstrap_run_event(app::App& application, app::RunEvent& event) {
  auto* close = std::get_if<app::WindowCloseRequested>(&event);
  if (!close) return;
  // Closing the window never ends setup: the window is hidden and the tray brings it back.
  close->prevent();
  window_core::forget_and_hide_window(application, close->label);
}

std::optional<std::string> encode_rgba_png(const context::RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  // Widened before multiplying: a width of 0x40000000 would wrap to 0 in 32 bits.
  const std::uint64_t row = static_cast<std::uint64_t>(image.width) * 4;
  // The copy loop below relies on this check, since it reads a full row at each y * row. A 2 by 2
  // image must bring exactly 16 bytes.
  if (image.pixels.size() != row * image.height) return std::nullopt;
  std::string raw;
  // One extra byte per row holds the filter type, so a 2 by 2 image makes 18 raw bytes.
  raw.reserve((row + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(image.pixels.data() + y * row), row);
  }
  // Goes into compress2 as the room available and comes back as the length used, hence the resize
  // afterwards.
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return std::nullopt;
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, image.width);
  put_u32(header, image.height);
  // The length is spelled out because the text holds zero bytes; without it the string would end
  // after the first two.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

// A tray or window that cannot be made ends the step with its error. The cleanup stands before the
// window's build, so this window's web view is not yet there when old stores are removed.
std::expected<void, std::string> setup_bootstrap_app(const BootstrapState& state, app::App& application) {
  app::TraySpec tray{
      .id = std::string(kSetupTrayId),
      .tooltip = std::string(kSetupTrayTooltip),
      .icon_png = state.tray_icon_png,
      .menu = {app::MenuItemSpec{.id = std::string(kTrayItemShow), .text = std::string(kTrayItemShowText)},
               app::MenuItemSpec::make_separator(),
               app::MenuItemSpec{.id = std::string(kTrayItemQuit), .text = std::string(kTrayItemQuitText)}},
      .on_menu_event = on_setup_tray_menu_event,
  };
  auto built_tray = application.create_tray(std::move(tray));
  if (!built_tray) return std::unexpected(built_tray.error());

  // The outcome is not looked at: a store that cannot go now is left for the next start.
  if (auto folder = app_data_folder(state))
    (void)window_core::cleanup_webview_stores_at_setup(*folder, profile_folder(state));

  const auto fitted = app::fit_window_to_monitor(application, kBootstrapWidth, kBootstrapHeight);
  app::WindowConfig window{
      .label = std::string(kBootstrapLabel),
      .url = app::own_page_url(kBootstrapPage),
      .title = std::string(kBootstrapTitle),
      .inner_size = fitted.size,
      .position = fitted.position,
  };
  // The page opened above and the path let through here are separate constants in the header and
  // must keep naming the same page.
  window.on_navigation = [](app::App&, const std::string&, const std::string& url) {
    return allow_bootstrap_navigation(url);
  };
  auto built = build_bootstrap_window_timed(application, std::move(window));
  if (!built) return std::unexpected(built.error());
  return {};
}

std::expected<app::Window, std::string> build_bootstrap_window_timed(const app::App& application,
                                                                     app::WindowConfig config) {
  return window_core::build_window_timed(application, std::string(kBootstrapLabel), std::move(config), true);
}

app::App build_bootstrap_app(BootstrapAppOptions options) {
  app::AppBuilder builder;
  window_core::page_record_plugin(builder, options.window_clock ? *options.window_clock : common::system_clock());
  builder.plugin(app::single_instance_plugin(on_second_start_bootstrap, options.instance, options.exit_process));
  // The commands and the setup step share one state, made here and handed to both.
  auto state = make_bootstrap_state(std::move(options.services));
  builder.invoke_handler([state](app::App& application, app::Invoke& invoke) {
    return dispatch_bootstrap_command(state, application, invoke);
  });
  builder.setup([state](app::App& application) { return setup_bootstrap_app(*state, application); });
  // Set only when given, so that an empty function does not replace the builder's own way to
  // restart.
  if (options.restart_exec) builder.restart_exec(options.restart_exec);

  context::ContextStart start{
      .store = options.store,
      .build = options.build_context ? std::move(options.build_context)
                                     : [](std::optional<context::ApplicationContext>& place,
                                          context::AssetStore s) { context::run_bootstrap_context_build(place, s); },
      .end_process = std::move(options.end_after_context_panic),
      .build_failed_text = kMsgBuildFailed,
  };
  auto started = context::start_application(std::move(builder), std::move(options.backend), std::move(start));
  // The application owns the pools' workers: its exit stops them and the end of its loop joins them.
  state->pool->start_threads_with(application_thread_starter(started.app));
  // Both pools get a starter that holds the application weakly: the handlers given to the builder
  // hold the state, and the state holds the pools, so a strong hold would close a circle.
  state->quick_pool->start_threads_with(application_thread_starter(started.app));

  // The tray's picture comes with the context; the setup step that shows it runs once the loop starts.
  if (started.context.default_window_icon)
    state->tray_icon_png = encode_rgba_png(*started.context.default_window_icon).value_or(std::string());
  return started.app;
}

// Failing to watch the quit signals is reported but does not stop setup, which can still be ended
// from the tray.
void run_bootstrap_app(BootstrapAppOptions options) {
  app::App application = build_bootstrap_app(std::move(options));
  if (auto installed = app::exit_on_quit_signals(application); !installed)
    std::cerr << "vostrel: the program cannot watch its quit signals: " << installed.error() << std::endl;
  application.run(on_bootstrap_run_event);
}

}  // namespace vostrel::bootstrap
