/*
 * Runs one blocking libcurl transfer and turns its callbacks into calls on the caller's HttpSink.
 * update_http_get loads the builder's settings, the headers and the network overrides into an easy
 * handle, then waits in curl_easy_perform while on_header, on_body and on_progress share an
 * Exchange on its stack. A callback can only tell libcurl to stop, so it first notes the reason in
 * the Exchange. After the transfer those notes are read ahead of libcurl's own result code, which
 * alone could not tell a sink's error from a body it did not want.
 */
#include "update/update_http.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"
#include "update/demo_update_route.hpp"
#include "update/transfer_watch.hpp"
#include "update/updater/http_client.hpp"

namespace vostrel::update {
namespace {

using updater::make_error;
using updater::UpdaterError;
using updater::UpdaterErrorKind;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The sink and the watch are borrowed and must outlive the transfer. The last three fields say why
// a callback cut it short.
struct Exchange {
  HttpSink* sink = nullptr;
  TransferWatch* watch = nullptr;
  HttpHead head;
  bool head_done = false;
  bool stopped = false;  // the sink wanted no body
  std::optional<UpdaterError> sink_error;
  std::optional<std::string> limit_passed;
};

// Line ends are stripped from the back as well, because libcurl hands over header lines with their
// CRLF still attached.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// libcurl calls this for each header line; returning anything but the line's length aborts the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  x->watch->note_data();
  // The sink already has the head, so later header lines can no longer change it.
  if (x->head_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's head is forgotten.
    x->head = HttpHead{};
    std::size_t sp = line.find(' ');
    long code = 0;
    // For "HTTP/1.1 206 Partial Content" the space is at 8 and the three characters from 9 on give
    // 206. A line too short for a code leaves the status 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
    }
    x->head.status = code;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // This blank line only closes an interim head such as 100; the sink is not told, and the next
    // status line starts afresh.
    if (x->head.status >= 100 && x->head.status < 200) return n;
    x->head_done = true;
    // An error and a plain "no" both return 0 and look alike to libcurl; sink_error and stopped
    // keep them apart.
    auto wanted = x->sink->head(x->head);
    if (!wanted) {
      x->sink_error = wanted.error();
      return 0;
    }
    if (!*wanted) {
      x->stopped = true;
      return 0;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      common::equals_ignore_ascii_case(trim(line.substr(0, colon)), "content-length")) {
    std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value has to be a number that fits: "1024" is taken, while "1024, 1024", "12x" or
    // an overflowing value leaves the length as it was.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) x->head.content_length = length;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  x->watch->note_data();
  // The sink gets no bytes before its head, nor after it has refused the body or failed.
  if (!x->head_done || x->stopped || x->sink_error) return 0;
  if (auto r = x->sink->body(std::string_view(data, n)); !r) {
    x->sink_error = r.error();
    return 0;
  }
  return n;
}

// libcurl calls this about once a second even when no bytes move, which is how a silent connection
// meets its idle limit. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (auto passed = x->watch->expired()) {
    x->limit_passed = std::move(*passed);
    return 1;
  }
  return 0;
}

void global_init() {
  // Requests may start on several threads; call_once makes the others wait until the first has
  // finished the set-up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unexpected<UpdaterError> client_error(std::string text) {
  return std::unexpected(make_error(UpdaterErrorKind::HttpClient, std::move(text)));
}

}  // namespace

updater::HeaderMap with_accept_header(updater::HeaderMap headers, const std::string& value) {
  for (const auto& [name, v] : headers)
    if (common::equals_ignore_ascii_case(name, "accept")) return headers;
  headers.emplace_back("Accept", value);
  return headers;
}

updater::HttpClientBuilder update_client_builder(const updater::Config& settings,
                                                 std::optional<std::chrono::milliseconds> time_limit,
                                                 const std::optional<common::Url>& proxy, bool no_proxy,
                                                 const updater::ClientStep& step) {
  updater::HttpClientBuilder builder;
  builder.user_agent = kUpdateUserAgent;
  if (settings.dangerousAcceptInvalidCerts) builder.verify_certificates = false;
  if (settings.dangerousAcceptInvalidHostnames) builder.verify_host_names = false;
  builder.total_timeout = time_limit;
  // no_proxy wins when a proxy is given too.
  if (no_proxy) {
    builder.no_proxy = true;
  } else if (proxy) {
    builder.proxy = proxy;
  }
  // The step's result replaces the builder, so it can override everything set above, the time
  // limit and proxy included.
  if (step) builder = step(std::move(builder));
  return builder;
}

std::expected<void, UpdaterError> update_http_get(const std::string& url, const updater::HeaderMap& headers,
                                                  const updater::HttpClientBuilder& builder,
                                                  const UpdateNetwork& network, HttpSink& sink) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return client_error("the HTTP client could not be made");
  CURL* c = handle.get();
  if (auto applied = updater::apply_http_client_builder(c, builder); !applied) return client_error(applied.error());

  // libcurl keeps pointers to this list and the two below without copying them, so they have to
  // live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : headers) {
    // A line break would start another header, and a NUL would cut the line short at c_str().
    for (char ch : name + value)
      if (ch == '\r' || ch == '\n' || ch == '\0')
        return std::unexpected(make_error(UpdaterErrorKind::InvalidHeaderValue));
    std::string line = name + ": " + value;
    // Appending to a non-empty list returns the same first node, so the old pointer is released
    // before the reset, which would otherwise free the list just grown. On failure the old list is
    // still owned and gets freed.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return client_error("out of memory");
    (void)header_list.release();
    header_list.reset(grown);
  }
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  for (const auto& entry : network.resolve) {
    curl_slist* grown = curl_slist_append(resolve_list.get(), entry.c_str());
    if (!grown) return client_error("out of memory");
    (void)resolve_list.release();
    resolve_list.reset(grown);
  }

  // A demo build's update host goes to its local server (none in a release build).
  const auto demo_route = demo_update_route();
  std::unique_ptr<curl_slist, ListDeleter> connect_to_list;
  if (demo_route) {
    connect_to_list.reset(curl_slist_append(nullptr, demo_route->connect_to.c_str()));
    if (!connect_to_list) return client_error("out of memory");
  }

  common::Clock& clock = network.clock ? *network.clock : common::system_clock();
  // Construction starts both limits, so the list building above is not counted.
  TransferWatch watch(clock, builder.total_timeout, builder.read_timeout);
  Exchange x;
  x.sink = &sink;
  x.watch = &watch;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The chain stops at the first refused option. NOSIGNAL keeps libcurl from using signals, which
  // suits calls from worker threads; NOPROGRESS set to 0 turns on on_progress, without which the
  // watch would never be asked.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65'536L) == CURLE_OK;
  if (ok && resolve_list) ok = curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get()) == CURLE_OK;
  // A given CA file takes precedence over the demo certificate. CAPATH is cleared in both cases so
  // that a default certificate folder is not trusted alongside.
  if (ok && network.ca_file) {
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, network.ca_file->c_str()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  } else if (ok && demo_route) {
    // The cast only satisfies curl_blob's non-const pointer; with CURL_BLOB_COPY libcurl works on
    // its own copy.
    curl_blob ca{const_cast<char*>(demo_route->ca_pem.data()), demo_route->ca_pem.size(), CURL_BLOB_COPY};
    ok = curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (ok && connect_to_list) ok = curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to_list.get()) == CURLE_OK;
  if (!ok) return client_error("the HTTP client refused a setting");

  CURLcode code = curl_easy_perform(c);
  // The sink's notes come first because its stop makes libcurl report a write error, and an
  // unwanted body would then count as a failure.
  if (x.sink_error) return std::unexpected(*x.sink_error);
  if (x.stopped) return {};
  if (code == CURLE_ABORTED_BY_CALLBACK && x.limit_passed)
    return std::unexpected(
        make_error(UpdaterErrorKind::HttpRequest, "request to " + url + " failed: " + *x.limit_passed));
  if (code != CURLE_OK) {
    // The error buffer usually holds more detail; it stays empty when libcurl wrote nothing, and
    // then the code's general text serves.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return std::unexpected(make_error(UpdaterErrorKind::HttpRequest, "request to " + url + " failed: " + text));
  }
  if (!x.head_done) {
    // An answer without a body still has a head.
    x.head_done = true;
    // Only an error matters here: the transfer has ended, so there is no body left to decline.
    auto wanted = sink.head(x.head);
    if (!wanted) return std::unexpected(wanted.error());
  }
  return {};
}

}  // namespace vostrel::update
