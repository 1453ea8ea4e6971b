/*
 * Builds and runs the setup app, a tray icon with a menu and one window that may show only the
 * bootstrap page. build_bootstrap_app registers the handlers, has the application context made on
 * a thread of its own, and feeds its permissions, pages and scripts to the builder. After the
 * build it puts the bootstrap state and the shell hooks under the app's management. The setup and
 * event functions fetch them from there by type and fall back to plain behaviour when a hook is
 * not set.
 */
#include "provisioning/bootstrap_app.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/own_origin.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
#include "common/url.hpp"
#include "context/framework_join.hpp"
#include "platform/paths.hpp"
#include "shell/window_fit.hpp"

namespace vostrel::provisioning {

namespace {

namespace app = platform::app;

// Writes the highest byte first, the order PNG uses: 300 becomes 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, while the checksum covers type and data together; that is why
// the two are joined before crc32.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::optional<common::Path> app_data_folder(const app::App& application) {
  auto state = application.try_state<BootstrapState>();
  if (!state || !state->services.app_data) return std::nullopt;
  return state->services.app_data();
}

// Returns a copy. Without managed hooks each function in it is empty, so callers test a hook
// before calling it.
BootstrapShellHooks hooks_of(const app::App& application) {
  auto hooks = application.try_state<BootstrapShellHooks>();
  return hooks ? *hooks : BootstrapShellHooks{};
}

}  // namespace

// Accepts the bootstrap page alone, under either form of our own origin. The same page with "?a=1"
// or "#a" is refused, as is a text that does not parse as a URL.
bool allow_bootstrap_navigation(std::string_view url) {
  auto parsed = common::parse_url(url);
  if (!parsed) return false;
  const std::string scheme = parsed->scheme();
  const bool own_scheme = scheme == common::kOwnScheme && parsed->hostname == "localhost";
  const bool own_http = scheme == "http" && parsed->hostname == common::kOwnHttpHost;
  if (!own_scheme && !own_http) return false;
  return parsed->pathname == kBootstrapPagePath && !parsed->has_query && !parsed->has_fragment;
}

void show_bootstrap_window(const app::App& application) {
  auto window = application.window(std::string(kBootstrapLabel));
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

// Quit is the way out of setup here, since closing the window only hides it. Other ids are
// ignored.
void on_setup_tray_menu_event(app::App& application, const std::string& item_id) {
  if (item_id == kTrayItemShow) {
    show_bootstrap_window(application);
  } else if (item_id == kTrayItemQuit) {
    application.exit(0);
  }
}

void on_second_start_bootstrap(app::App& application, const std::vector<std::string>&, const std::string&) {
  show_bootstrap_window(application);
}

void on_bootstrap_run_event(app::App& application, app::RunEvent& event) {
  auto* close = std::get_if<app::WindowCloseRequested>(&event);
  if (!close) return;
  // Closing the window never ends setup: the window is hidden and the tray brings it back.
  close->prevent();
  // A hook that is set takes over the hiding completely; the plain hide is only for running
  // without one.
  if (auto forget_and_hide = hooks_of(application).forget_and_hide) {
    forget_and_hide(application, close->label);
  } else if (auto window = application.window(close->label)) {
    (void)window->hide();
  }
}

// Gives nothing for an empty image, for a pixel buffer whose size does not fit the dimensions, or
// when zlib fails. PNG wants a filter byte before each row, so a 2 by 2 image with 8 bytes per row
// compresses (8 + 1) * 2 = 18 bytes.
std::optional<std::string> encode_rgba_png(const context::RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  // Widened before multiplying: a width of 1073741824 times 4 would wrap to 0 in 32 bits and let a
  // wrong buffer size pass the check.
  const std::uint64_t row = static_cast<std::uint64_t>(image.width) * 4;
  if (image.pixels.size() != row * image.height) return std::nullopt;
  std::string raw;
  raw.reserve((row + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(image.pixels.data() + y * row), row);
  }
  // Room for the worst case; compress2 replaces packed_size with the real length, and the resize
  // cuts the rest off.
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
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end. With width and height the header comes to 4 + 4 + 5 = 13 bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

// The tray comes before the window, so a window that gets hidden already has the menu that brings
// it back. Failing to create either one ends setup with that error.
std::expected<void, std::string> setup_bootstrap_app(app::App& application) {
  auto state = application.try_state<BootstrapState>();
  app::TraySpec tray{
      .id = std::string(kSetupTrayId),
      .tooltip = std::string(kSetupTrayTooltip),
      .icon_png = state ? state->tray_icon_png : std::string(),
      .menu = {app::MenuItemSpec{.id = std::string(kTrayItemShow), .text = std::string(kTrayItemShowText)},
               app::MenuItemSpec::make_separator(),
               app::MenuItemSpec{.id = std::string(kTrayItemQuit), .text = std::string(kTrayItemQuitText)}},
      .on_menu_event = on_setup_tray_menu_event,
  };
  auto built_tray = application.create_tray(std::move(tray));
  if (!built_tray) return std::unexpected(built_tray.error());

  // The cleanup runs before this function creates its window, and is skipped when the data folder
  // or the hook is absent.
  const BootstrapShellHooks hooks = hooks_of(application);
  if (auto folder = app_data_folder(application); folder && hooks.cleanup_webview_stores)
    hooks.cleanup_webview_stores(*folder, platform::profile_dir());

  const auto fitted = shell::fit_window_to_monitor(application, kBootstrapWidth, kBootstrapHeight);
  app::WindowConfig window{
      .label = std::string(kBootstrapLabel),
      .url = app::own_page_url(kBootstrapPage),
      .title = std::string(kBootstrapTitle),
      .inner_size = fitted.size,
      .position = fitted.position,
  };
  window.on_navigation = [](app::App&, const std::string&, const std::string& url) {
    return allow_bootstrap_navigation(url);
  };
  // The hook replaces the plain creation and must give the same kind of result, which is checked
  // once for both.
  auto built = hooks.build_window_timed ? hooks.build_window_timed(application, std::move(window))
                                        : application.create_window(std::move(window));
  if (!built) return std::unexpected(built.error());
  return {};
}

// Members of `options` are moved out one after another, so anything read from options.shell has to
// come before the last move.
app::App build_bootstrap_app(BootstrapAppOptions options) {
  app::AppBuilder builder;
  if (options.shell.register_page_record) options.shell.register_page_record(builder);
  builder.plugin(app::single_instance_plugin(on_second_start_bootstrap, options.instance, options.exit_process));
  builder.invoke_handler(dispatch_bootstrap_command);
  builder.setup(setup_bootstrap_app);
  if (options.restart_exec) builder.restart_exec(options.restart_exec);

  // A store without data means the pages built into the program.
  context::AssetStore store = options.store.data ? options.store : context::embedded_pages();
  std::optional<context::ApplicationContext> place;
  // The thread writes into the local `place` by reference; joining it below, before `place` is
  // read, is what makes this valid.
  auto thread = common::spawn_thread(std::string(context::kContextThreadName), context::kContextThreadStack,
                                     [&place, store] { context::run_bootstrap_context_build(place, store); });
  if (!thread) common::panic(std::string(kMsgContextThread) + ": " + thread.error());
  // Two failures end here alike: a join that reports failure, and a thread that ended without
  // filling `place`. Neither leaves a context to build with.
  if (!thread->join() || !place) {
    std::cerr << kMsgContextPanicked << std::endl;
    std::exit(101);
  }
  context::ApplicationContext& ctx = *place;
  builder.permission_check(context::window_grant_check(ctx.permissions.grant));
  builder.page_server(context::own_origin_page_server(ctx.assets, ctx.config));
  for (const auto& script : ctx.page_api_scripts) builder.init_script(script);

  std::string icon_png;
  // An icon that cannot be encoded becomes an empty one and does not stop the start.
  if (ctx.default_window_icon) icon_png = encode_rgba_png(*ctx.default_window_icon).value_or(std::string());

  auto built = builder.build(std::move(options.backend));
  if (!built) common::panic(std::string(kMsgBuildFailed) + ": " + built.error());
  // Managed before the app is returned, so run_bootstrap_app starts its events with the state and
  // hooks in place.
  manage_bootstrap_state(*built, std::move(options.services), std::move(icon_png));
  built->manage(std::make_shared<BootstrapShellHooks>(std::move(options.shell)));
  return *built;
}

void run_bootstrap_app(BootstrapAppOptions options) {
  app::App application = build_bootstrap_app(std::move(options));
  application.run(on_bootstrap_run_event);
}

}  // namespace vostrel::provisioning
