// One GET of the update check over libcurl: the client settings of an HttpClientBuilder, the
// request headers, and the time limits kept by a TransferWatch on the injected clock. The answer's
// head and body go to a sink piece by piece, so nothing is held here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "update/updater/component.hpp"
#include "update/updater/errors.hpp"

namespace vostrel::update {

// How update requests reach the server. The program uses the defaults: the system's trust store,
// the system's name resolution and the real clock (a demo build adds its route to the local demo
// server, demo_update_route.hpp); tools and tests point them elsewhere.
struct UpdateNetwork {
  std::optional<common::Path> ca_file;  // trust the CAs in this PEM file instead of the system's
  std::vector<std::string> resolve;     // "HOST:PORT:ADDRESS", as curl's resolve list writes them
  common::Clock* clock = nullptr;       // none: the system clock
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the declared body length
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The final answer's head. false: the body is not wanted and the request ends here, as a success.
  virtual std::expected<bool, updater::UpdaterError> head(const HttpHead& head) = 0;
  virtual std::expected<void, updater::UpdaterError> body(std::string_view piece) = 0;
};

inline constexpr const char* kUpdateUserAgent = "pellvane/2.10.1";

// Sends GET; a transport failure (no answer, a TLS refusal, a passed time limit, a body cut off)
// is kind 24 with the client's text; an error the sink gives ends the request with that error.
// The head reaches the sink once, before any body piece.
std::expected<void, updater::UpdaterError> update_http_get(const std::string& url, const updater::HeaderMap& headers,
                                                           const updater::HttpClientBuilder& builder,
                                                           const UpdateNetwork& network, HttpSink& sink);

// The headers with "Accept: value" added unless one is there (the name compared without case).
updater::HeaderMap with_accept_header(updater::HeaderMap headers, const std::string& value);

// The client builder of every update request: user agent, the settings' verification flags, the
// time limit, the proxy choice, then the client step.
updater::HttpClientBuilder update_client_builder(const updater::Config& settings,
                                                 std::optional<std::chrono::milliseconds> time_limit,
                                                 const std::optional<common::Url>& proxy, bool no_proxy,
                                                 const updater::ClientStep& step);

}  // namespace vostrel::update
