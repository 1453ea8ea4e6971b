// serve-pages and store-list: the embedded page store over plain http, and its contents.
#include <charconv>
#include <cstdio>

#include "cmd_pages_server.hpp"
#include "context/app_config.hpp"
#include "context/asset_store.hpp"
#include "devtool.hpp"

namespace vostrel::devtool {
namespace {

// Both commands pick an embedded page store by name, pages unless --store says otherwise, and stop
// with 2 when the name is unknown, after the known names have gone to standard error. One then
// serves that store over http until the server returns; the other prints a tab-separated line per
// entry, the script hashes the whole store shares and the size totals.
std::optional<context::AssetStore> chosen_store(const Args& args) {
  const std::string name = option_value(args, "--store", "pages");
  auto store = context::store_by_name(name);
  if (!store) {
    std::fprintf(stderr, "vostrel-devtool: no page store named %s (known:", name.c_str());
    for (const auto& known : context::store_names()) std::fprintf(stderr, " %s", known.c_str());
    std::fprintf(stderr, ")\n");
  }
  return store;
}

int serve_pages(const Args& args) {
  const std::string port_text = option_value(args, "--port");
  unsigned port = 0;
  // The whole text must be a number: 80x stops the parse before the end, -1 does not parse as
  // unsigned, and 70000 parses but exceeds 65535. 0 passes and lets the system pick a free port.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return usage_error("serve-pages");
  auto store = chosen_store(args);
  if (!store) return 2;
  PageServerOptions options;
  options.store = *store;
  options.config = context::build_app_config();
  options.port = static_cast<std::uint16_t>(port);
  return run_page_server(options);
}

int store_list(const Args& args) {
  auto store = chosen_store(args);
  if (!store) return 2;
  std::size_t stored_total = 0, plain_total = 0;
  for (const auto& [key, stream] : context::iterate(*store)) {
    const context::StoreEntry* entry = context::find_entry(*store, key);
    std::string hashes;
    if (key.ends_with(".html")) {
      // The page's own list: what csp_hashes adds after the store's script hashes.
      auto all = context::csp_hashes(*store, key);
      // With 3 store hashes and 5 in the page's list, only indexes 3 and 4 are printed. Each gets
      // a leading space, which the + 1 below skips.
      for (std::size_t i = store->data->script_hashes.size(); i < all.size(); ++i) hashes += " " + all[i];
    }
    std::printf("%.*s\t%zu\t%zu\t%s\n", static_cast<int>(key.size()), key.data(), stream.size(), entry->plain_size,
                hashes.empty() ? "-" : hashes.c_str() + 1);
    stored_total += stream.size();
    plain_total += entry->plain_size;
  }
  for (auto hash : store->data->script_hashes)
    std::printf("script-hash\t%.*s\n", static_cast<int>(hash.size()), hash.data());
  std::printf("total\t%zu\t%zu\n", stored_total, plain_total);
  return 0;
}

const Registration r1({"serve-pages", "--port P [--store NAME]", serve_pages});
const Registration r2({"store-list", "[--store NAME]", store_list});

}  // namespace
}  // namespace vostrel::devtool
