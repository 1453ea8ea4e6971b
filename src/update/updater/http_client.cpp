#include "update/updater/http_client.hpp"

namespace vostrel::update::updater {
namespace {

template <class T>
std::expected<void, std::string> set(CURL* handle, CURLoption option, T value, const char* name) {
  CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) return std::unexpected(std::string(name) + ": " + curl_easy_strerror(rc));
  return {};
}

}  // namespace

std::expected<void, std::string> apply_http_client_builder(CURL* handle, const HttpClientBuilder& b) {
  std::expected<void, std::string> r;
  auto step = [&](std::expected<void, std::string> result) {
    if (r && !result) r = std::move(result);
  };
  if (!b.user_agent.empty()) step(set(handle, CURLOPT_USERAGENT, b.user_agent.c_str(), "user agent"));
  step(set(handle, CURLOPT_SSL_VERIFYPEER, b.verify_certificates ? 1L : 0L, "certificate verification"));
  step(set(handle, CURLOPT_SSL_VERIFYHOST, b.verify_host_names ? 2L : 0L, "host name verification"));
  // The time limits are not libcurl's: its low-speed rule averages over a period, so a server that
  // sends one byte now and then would never trip it. The update request keeps them on its clock.
  step(set(handle, CURLOPT_FOLLOWLOCATION, b.follow_redirects ? 1L : 0L, "redirects"));
  const char* protocols = b.https_only ? "https" : "http,https";
  step(set(handle, CURLOPT_PROTOCOLS_STR, protocols, "protocols"));
  step(set(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols, "redirect protocols"));
  if (b.no_proxy) {
    step(set(handle, CURLOPT_NOPROXY, "*", "proxy"));
  } else if (b.proxy) {
    step(set(handle, CURLOPT_PROXY, b.proxy->href.c_str(), "proxy"));
  }
  return r;
}

}  // namespace vostrel::update::updater
