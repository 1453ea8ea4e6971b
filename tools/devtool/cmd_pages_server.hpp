// A small blocking HTTP/1.1 server that answers every request through the same page-store
// function the shell's own origin uses, so pages can be opened in an ordinary browser.
#pragma once

#include <cstdint>
#include <string>

#include "context/app_config.hpp"
#include "context/asset_store.hpp"

namespace vostrel::devtool {

struct PageServerOptions {
  context::AssetStore store;
  context::AppConfig config;
  std::uint16_t port = 0;  // 0: any free port
};

// The raw request head in, the whole answer out (status line, headers, body). `port` is the
// listening port, used to vet the Host header.
std::string answer_page_request(const PageServerOptions& options, std::uint16_t port, const std::string& head);

// Listens on 127.0.0.1, prints "serving http://vostr.localhost:PORT/" on standard output and
// serves until the process ends. Returns 1 when the socket cannot be set up.
int run_page_server(const PageServerOptions& options);

}  // namespace vostrel::devtool
